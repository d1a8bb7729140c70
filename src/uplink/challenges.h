// The acme-challenge calls of the public-name keeper, over a session of their own.
//
// `Set` posts a DNS-01 record's value (and label) to "/api/bridge/v1/acme-challenge"; `Clear`
// deletes it. Each call holds the lock from before the session's steps to its end, so the
// calls of one `Challenges` never overlap and share one access token. A second 401 is given
// back as the `Refused` it is. Thread-safe.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "uplink/api.h"
#include "uplink/session.h"

namespace quarnel::uplink {

class Challenges {
 public:
  Challenges(API api, std::string device_token, base::SteadyNowFn steady = base::SteadyNow())
      : api_(api), session_(std::move(api), std::move(device_token), std::move(steady)) {}

  base::Status Set(const base::Context& ctx, const std::string& label, const std::string& value);
  base::Status Clear(const base::Context& ctx);

 private:
  API api_;
  base::Mutex mu_;  // held for the whole of each call
  Session session_ GUARDED_BY(mu_);
};

}  // namespace quarnel::uplink
