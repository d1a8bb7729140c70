// The rules by which this PC's clock may date a receipt, as pure functions of what the keeper
// knows of the server's time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"

namespace quarnel::fiscal {

// How far the server's time heard in this run is trusted, and how far this PC may be off it.
inline constexpr base::Duration kHeardTrusted = std::chrono::hours(72);
inline constexpr base::Duration kClockSlack = std::chrono::seconds(300);
// How far behind the last kept time this PC's clock may be after a restart.
inline constexpr base::Duration kKeptSlack = std::chrono::minutes(5);

// The later of "server" and "local" of the setting "fiscal.clock"; none when the setting
// cannot be decoded or its "server" is 0.
std::optional<base::WallTime> keptClock(std::string_view setting);

// The setting "fiscal.clock" for the server's time and this PC's.
base::Bytes writeKeptClock(base::WallTime server, base::WallTime local);

// Empty when a receipt may be dated `at`; else why not. `server_now` is the server's time now
// when it was heard in this run within kHeardTrusted; `kept` what keptClock gives.
std::string clockRule(base::WallTime at, std::optional<base::WallTime> server_now,
                      std::optional<base::WallTime> kept);

}  // namespace quarnel::fiscal
