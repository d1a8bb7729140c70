// The check before every offline and ticket call: a store to work in and a token of the sender's
// bucket, and the answer when the store fails.
#include "lan/internal/offline_gate.h"

#include <string>

#include "lan/internal/answer.h"

namespace quarnel::lan {

std::optional<http::Response> OfflineGate::Check(const http::Request& req) const {
  if (offline_ == nullptr) {
    return problem(503, "offline_unavailable", "this bridge keeps no offline copy");
  }
  if (!limit_.allow(senderOf(req), steady_())) {
    http::Response res =
        problem(429, "too_many_requests", "too many calls from this address; wait a moment");
    res.headers.Set("Retry-After", "1");
    return res;
  }
  return std::nullopt;
}

http::Response OfflineGate::Failed(const http::Request& req, std::string_view what,
                                   const base::Error& err) const {
  if (!ended_.SayIfEnded(req.Context(), err)) {
    log_.Error("the offline store failed: " + std::string(what), {{"error", err}});
  }
  return problem(500, "server_error", "the bridge " + std::string(what));
}

}  // namespace quarnel::lan
