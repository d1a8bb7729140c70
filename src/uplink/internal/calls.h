// The uplink's calls to the server: its API and the session that signs them, shared by the
// parts of one uplink's loop and used from that loop's task only.
#pragma once

#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "uplink/api.h"
#include "uplink/session.h"

namespace quarnel::uplink {

class Calls {
 public:
  Calls(API api, std::string device_token, base::SteadyNowFn steady)
      : api_(std::move(api)), session_(api_, std::move(device_token), std::move(steady)) {}

  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  const API& Server() const { return api_; }

  // One "Bearer" operation with the session: `op(access)` gives a `base::Status` or a
  // `base::Result<T>`. An operation refused with 401 twice, the second time with a fresh access
  // token, is given as a `Refused` with status 503 and code "session_refused"; a 401 of the
  // session route itself stays a 401, so that only a refused device token means "rejected".
  template <typename Op>
  auto Run(const base::Context& ctx, Op&& op) -> decltype(op(std::string())) {
    int refused_runs = 0;
    auto result = session_.Run(ctx, [&](const std::string& access) {
      auto r = op(access);
      if (!r.Ok() && Session::unauthorized(r.Err())) ++refused_runs;
      return r;
    });
    if (refused_runs == 2 && !result.Ok() && Session::unauthorized(result.Err())) {
      return decltype(result)(sessionRefused(result.Err()));
    }
    return result;
  }

 private:
  static base::Error sessionRefused(const base::Error& unauthorized);

  const API api_;
  Session session_;
};

}  // namespace quarnel::uplink
