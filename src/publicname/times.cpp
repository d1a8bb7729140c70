// The keeper's times: when a certificate is renewed, the back-off after failures, the retry times
// the server and the directory ask for, and the pauses between.
#include "publicname/internal/times.h"

#include <algorithm>

#include "publicname/internal/acme.h"
#include "publicname/keeper.h"
#include "uplink/refused.h"

namespace quarnel::publicname::internal {

namespace {

constexpr base::Duration kFirstBackoff = std::chrono::minutes(10);
constexpr base::Duration kMaxBackoff = std::chrono::hours(6);
constexpr base::Duration kMaxRenewMargin = std::chrono::hours(24 * 30);
constexpr base::Duration kLongestBriefly = std::chrono::seconds(60);
constexpr int kBrieflyRetries = 3;

}  // namespace

// The margin is a third of the certificate's life, at most 30 days: a 90-day one is due 30 days
// before its end, a 6-day one 2 days before.
base::WallTime renewAt(base::WallTime not_before, base::WallTime not_after) {
  return not_after - std::min<base::Duration>((not_after - not_before) / 3, kMaxRenewMargin);
}

base::Duration backoffDelay(std::int64_t failures) {
  base::Duration delay = kFirstBackoff;
  // Stopping at the cap keeps a huge count from overflowing the delay. The seventh failure doubles
  // 320 minutes to 640, which the return cuts to 360.
  for (std::int64_t i = 1; i < failures && delay < kMaxBackoff; ++i) delay *= 2;
  return std::min(delay, kMaxBackoff);
}

// The server's API reads "Retry-After" by the same rules.
base::Duration parseRetryAfter(std::string_view text, base::WallTime now) {
  return uplink::retryAfter(text, now);
}

base::Duration retryAfter(const base::Error& err, base::WallTime now) {
  // A refusal carries its wait as a duration, so it is only clamped; an ACME problem's header
  // still has to be parsed. Zero means no wait was asked for.
  if (const Refused* refused = base::As<Refused>(err)) {
    return std::clamp<base::Duration>(refused->after, base::Duration(0), kMaxRetry);
  }
  if (const AcmeProblem* problem = base::As<AcmeProblem>(err)) {
    if (problem->headers.Has("Retry-After")) {
      return parseRetryAfter(problem->headers.Get("Retry-After"), now);
    }
  }
  return base::Duration(0);
}

// Zero means give up, so a wait that is granted lasts at least a second, even for a header of "0".
base::Duration briefly(int n, const http::ClientResponse* answer) {
  if (n > kBrieflyRetries) return base::Duration(0);
  if (answer != nullptr && answer->headers.Has("Retry-After")) {
    const base::Duration asked =
        parseRetryAfter(answer->headers.Get("Retry-After"), base::WallClock::now());
    if (asked > kLongestBriefly) return base::Duration(0);
    return std::max<base::Duration>(asked, std::chrono::seconds(1));
  }
  return std::chrono::seconds(n);
}

base::Status pause(const base::Context& ctx, base::Duration d) {
  (void)ctx.SleepFor(d);
  // The context alone decides the result, so a cancelled pause reports its error.
  return ctx.Err();
}

}  // namespace quarnel::publicname::internal
