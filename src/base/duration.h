// Durations as text, the way Go writes and reads them.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::base {

// Largest unit first, fraction of the last unit without trailing zeros: "0s", "5ns",
// "1.234µs", "500ms", "1.5s", "1m30s", "2h0m0s", "-1h0m7s".
std::string DurationText(Duration d);

// A signed sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us",
// "µs", "ms", "s", "m", "h"): "20s", "1m30s", "1.5h", "300ms", "-2s". "0" needs no unit.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace quarnel::base
