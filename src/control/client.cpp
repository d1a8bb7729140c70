// The control channel's client calls (status, found, enable, disable, restart), each one HTTP
// exchange with the bridge on this PC carrying X-Quarnel-Control.
#include "control/client.h"

#include "base/json_read.h"
#include "control/guard.h"
#include "http/client.h"

namespace quarnel::control {

Decoder DecodeJson(boost::json::value* out) {
  return [out](std::string_view body) -> base::Status {
    QUARNEL_ASSIGN_OR_RETURN(*out, base::ParseJson(body));
    return base::OkStatus();
  };
}

Client::Client(std::string addr, std::string token, base::Duration timeout)
    : addr_(std::move(addr)),
      token_(std::move(token)),
      http_(std::make_shared<http::Client>(http::ClientOptions{.timeout = timeout})) {}

Client NewClient(std::string addr) { return Client(std::move(addr), "", Client::kTimeout); }

Client NewClientWithToken(std::string addr, std::string token) {
  return Client(std::move(addr), std::move(token), Client::kTimeout);
}

base::Status Client::Status(const base::Context& ctx, const Decoder& into) const {
  return doExchange(ctx, "GET", "/status", &into);
}

base::Status Client::Found(const base::Context& ctx, const Decoder& into) const {
  return doExchange(ctx, "GET", "/found", &into);
}

base::Status Client::Enable(const base::Context& ctx) const {
  return doExchange(ctx, "POST", "/enable", nullptr);
}

base::Status Client::Disable(const base::Context& ctx) const {
  return doExchange(ctx, "POST", "/disable", nullptr);
}

base::Status Client::Restart(const base::Context& ctx) const {
  return doExchange(ctx, "POST", "/restart", nullptr);
}

base::Status Client::doExchange(const base::Context& ctx, const char* method, const char* path,
                                const Decoder* into) const {
  // Without a host the URL would name none, and the lookup's complaint would hide why.
  if (addr_.empty()) return base::Error("the control address is empty");
  http::ClientRequest req;
  req.method = method;
  req.url = "http://" + addr_ + path;
  req.headers.Set(kControlHeader, token_.empty() ? "1" : token_);
  req.max_body_bytes = kMaxBody;  // a longer body is cut, not refused
  QUARNEL_ASSIGN_OR_RETURN(http::ClientResponse res, http_->Do(ctx, req));
  if (res.status < 200 || res.status > 299) {
    return base::Error("the bridge answered " + std::to_string(res.status) + ": " + res.body);
  }
  if (into != nullptr && *into) return (*into)(res.body);
  return base::OkStatus();
}

}  // namespace quarnel::control
