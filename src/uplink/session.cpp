// The session's access token: asked for when none is held or it has less than 60 seconds left, with
// its lifetime bounded, and a 401 told apart.
#include "uplink/session.h"

#include <algorithm>
#include <cstdint>

namespace quarnel::uplink {

bool Session::unauthorized(const base::Error& err) {
  const Refused* refused = base::As<Refused>(err);
  return refused != nullptr && refused->status == 401;
}

base::Status Session::ensure(const base::Context& ctx) {
  const base::SteadyTime now = steady_();
  if (!access_.empty() && access_until_ - now >= std::chrono::seconds(60)) {
    return {};
  }
  QUARNEL_ASSIGN_OR_RETURN(const SessionAnswer answer, api_.session(ctx, device_token_));
  access_ = answer.access_token;
  // A lifetime beyond what a time point holds would overflow; a year is as good as forever.
  constexpr std::int64_t kYear = 365 * 24 * 3600;
  access_until_ = now + std::chrono::seconds(std::clamp<std::int64_t>(answer.expires_in, 0, kYear));
  return {};
}

}  // namespace quarnel::uplink
