// Times as text: RFC 3339 and HTTP dates (RFC 9110).
//
// `WallTime` keeps no zone, so a writer is given the offset to show. The zero time (see
// clock.h) is written in RFC 3339 as the first instant of year 1 in UTC,
// "0001-01-01T00:00:00Z", and that instant reads back as the zero time; other times must lie
// within the range a `WallTime` holds (the years 1678 to 2261).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::base {

// The fraction of the second an RFC 3339 text carries.
enum class Fraction {
  kNone,    // whole seconds (the fraction is cut): 2026-05-04T09:30:00Z
  kMillis,  // exactly three digits, cut: 2026-05-04T09:30:00.120Z
  kNanos,   // up to nine digits, trailing zeros and a bare point dropped: 2026-05-04T09:30:00.12Z
};

// `t` as seen at `offset` east of UTC (whole minutes): ±hh:mm, or "Z" when the offset is zero.
std::string FormatRfc3339(WallTime t, std::chrono::seconds offset,
                          Fraction fraction = Fraction::kNanos);
inline std::string FormatRfc3339Utc(WallTime t, Fraction fraction = Fraction::kNanos) {
  return FormatRfc3339(t, std::chrono::seconds(0), fraction);
}
// In the local zone (TZ) with its offset at `t`.
std::string FormatRfc3339Local(WallTime t, Fraction fraction = Fraction::kNanos);

// The local zone's offset east of UTC at `t`.
std::chrono::seconds LocalOffset(WallTime t);

struct Rfc3339Time {
  WallTime at;
  std::chrono::seconds offset;  // the offset the text was written in
};

// "YYYY-MM-DDTHH:MM:SS", an optional fraction ("." and one or more digits; digits past the
// ninth are cut), then "Z" or ±hh:mm. Upper-case "T" and "Z" only; the date must exist, hours
// run to 23, minutes and seconds to 59. Error texts never quote the input.
Result<Rfc3339Time> ParseRfc3339(std::string_view text);

// IMF-fixdate in UTC: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(WallTime t);

// The three forms RFC 9110 allows, tried in this order: IMF-fixdate, the obsolete RFC 850 form
// ("Sunday, 06-Nov-94 08:49:37 GMT"; years 69 to 99 are 19xx, the others 20xx) and asctime
// ("Sun Nov  6 08:49:37 1994"). Day and month names are matched without regard to case.
Result<WallTime> ParseHttpDate(std::string_view text);

}  // namespace quarnel::base
