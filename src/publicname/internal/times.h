// The keeper's times: when a certificate is renewed, how long the back-off waits, the retry
// times the server and the ACME directory ask for, and the ACME client's waits. Internal to
// the package; pure functions, any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"

namespace quarnel::publicname::internal {

inline constexpr base::Duration kMaxRetry = std::chrono::hours(24 * 7);

// not-after minus the smaller of a third of the life and 30 days.
base::WallTime renewAt(base::WallTime not_before, base::WallTime not_after);

// The wait after `failures` failures in a row (1 or more): 10 minutes doubling, at most 6 hours.
base::Duration backoffDelay(std::int64_t failures);

// The wait a "Retry-After" text asks for at `now`: seconds, or an HTTP date in one of its three
// forms; at most 7 days, zero when empty, unreadable or not ahead.
base::Duration parseRetryAfter(std::string_view text, base::WallTime now);

// The retry time inside an error: a server's `Refused` (0 to 7 days), else the "Retry-After"
// of an ACME problem answer, else zero.
base::Duration retryAfter(const base::Error& err, base::WallTime now);

// The ACME client's wait before its `n`-th retry (from 1) of a failed request, given the
// answer when one came; zero: no further retry.
base::Duration briefly(int n, const http::ClientResponse* answer);

// Waits `d` or until `ctx` ends; the context's error then (none when it did not end).
base::Status pause(const base::Context& ctx, base::Duration d);

}  // namespace quarnel::publicname::internal
