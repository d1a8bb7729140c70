#include "uplink/session.h"

namespace quarnel::uplink {

bool Session::unauthorized(const base::Error& err) {
  const Refused* refused = base::As<Refused>(err);
  return refused != nullptr && refused->Status == 401;
}

base::Status Session::ensure(const base::Context& ctx) {
  const base::TimePoint now = now_();
  if (!access_.empty() && access_until_ - now >= std::chrono::seconds(60)) {
    return {};
  }
  QUARNEL_ASSIGN_OR_RETURN(const SessionAnswer answer, api_.session(ctx, device_token_));
  access_ = answer.accessToken;
  access_until_ = now + std::chrono::seconds(answer.expiresIn);
  return {};
}

}  // namespace quarnel::uplink
