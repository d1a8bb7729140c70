// What every offline call and every ticket call passes before its work: a store to work in, and
// a token of its sender's bucket in the one offline limiter they share (a burst of 60, then 20
// a second). The limiter and the quiet time of the ended calls' line run on the steady clock.
// Safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "http/server.h"
#include "lan/ended_calls.h"
#include "lan/internal/limiter.h"
#include "lan/offline.h"

namespace quarnel::lan {

class OfflineGate {
 public:
  // `offline` may be none: every call is refused then.
  OfflineGate(std::shared_ptr<Offline> offline, base::SteadyNowFn steady, base::Logger log)
      : offline_(std::move(offline)), steady_(std::move(steady)), log_(std::move(log)) {}

  // The refusal when there is no store or the sender's bucket is empty; none: the call may go on.
  std::optional<http::Response> Check(const http::Request& req) const;
  // The store; only once `Check` let the call pass.
  Offline& Store() const { return *offline_; }

  // The answer for a failing store or keeper, logged at ERROR; `what` says what failed. A call
  // that failed because its request ended is no failure of the store (lan/ended_calls.h).
  http::Response Failed(const http::Request& req, std::string_view what,
                        const base::Error& err) const;

 private:
  const std::shared_ptr<Offline> offline_;
  const base::SteadyNowFn steady_;
  const base::Logger log_;
  mutable Limiter limit_{60, 20};
  const EndedCalls ended_{steady_, log_};
};

}  // namespace quarnel::lan
