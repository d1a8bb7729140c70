// A session with the server: the stored device token traded for short-lived access tokens.
//
// `Run` runs one "Bearer" operation: when no access token is held, or less than 60 seconds of
// it remain, it first asks the session route ("Device " and the device token) for one; then
// it runs the operation with it. When the operation is refused with 401 on its first run, the
// token is dropped and the whole is done once more; a second 401 is the result. An error of
// the session route (its 401 above all) is the result as it is.
//
// A Session is used by one task at a time (the uplink's loop, or `Challenges` under its lock).
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "uplink/api.h"

namespace quarnel::uplink {

class Session {
 public:
  // `steady` times the access token's lifetime: the server gives it as a span ("expiresIn"),
  // which lasts as long here whatever the wall clock does.
  Session(API api, std::string device_token, base::SteadyNowFn steady = base::SteadyNow())
      : api_(std::move(api)), device_token_(std::move(device_token)), steady_(std::move(steady)) {}

  // `op(access)` gives a `base::Status` or a `base::Result<T>`.
  template <typename Op>
  auto Run(const base::Context& ctx, Op&& op) -> decltype(op(std::string())) {
    using R = decltype(op(std::string()));
    for (int run = 1;; ++run) {
      base::Status fresh = ensure(ctx);
      if (!fresh.Ok()) return R(fresh.Err());
      R result = op(access_);
      if (run == 1 && !result.Ok() && unauthorized(result.Err())) {
        access_.clear();
        continue;
      }
      return result;
    }
  }

  // Whether an error holds a `Refused` with status 401.
  static bool unauthorized(const base::Error& err);

 private:
  // Takes a new access token when none is held or it ends within 60 seconds.
  base::Status ensure(const base::Context& ctx);

  API api_;
  std::string device_token_;
  base::SteadyNowFn steady_;
  std::string access_;  // empty until the first operation
  base::SteadyTime access_until_ = base::kZeroSteadyTime;
};

}  // namespace quarnel::uplink
