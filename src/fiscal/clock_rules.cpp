// The clock rules: whether this PC's clock may date a receipt against the server's time or, without
// it, the last server time kept, and the kept setting read and written.
#include "fiscal/internal/clock_rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/duration.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "fiscal/internal/reading.h"

namespace quarnel::fiscal {

namespace {

// Rounded to whole seconds, halves away from zero.
base::Duration wholeSeconds(base::Duration d) {
  constexpr base::Duration kHalf = std::chrono::milliseconds(500);
  // The cast cuts toward zero, so half a second is first added away from zero: -1.6 s becomes -2.1
  // s, then -2 s.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
      d < base::Duration::zero() ? d - kHalf : d + kHalf);
  return s;
}

}  // namespace

std::optional<base::WallTime> keptClock(std::string_view setting) {
  auto members = base::ScanObject(setting);
  if (!members.Ok()) return std::nullopt;
  const std::string_view* raw_server = base::FindMember(*members, "server");
  const std::string_view* raw_local = base::FindMember(*members, "local");
  const std::optional<std::int64_t> server = raw_server ? whole(*raw_server) : std::nullopt;
  // A missing "local" counts as 0, but one that is present and not a whole number voids the whole
  // setting.
  const std::optional<std::int64_t> local =
      raw_local ? whole(*raw_local) : std::optional<std::int64_t>(0);
  if (!server || *server == 0 || !local) return std::nullopt;
  return base::FromUnixMillis(std::max(*server, *local));
}

// Both times are written as Unix milliseconds, the unit keptClock reads back; a `server` of
// exactly 0 would read back as none.
base::Bytes writeKeptClock(base::WallTime server, base::WallTime local) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("local").Int(base::UnixMillis(local));
  w.Key("server").Int(base::UnixMillis(server));
  w.EndObject();
  std::string json = w.Take();
  return base::Bytes(json.begin(), json.end());
}

std::string clockRule(base::WallTime at, std::optional<base::WallTime> server_now,
                      std::optional<base::WallTime> kept) {
  // The server's time, when known, decides alone: `kept` is then not looked at.
  if (server_now) {
    const base::Duration off = at - *server_now;
    // Both bounds are included: 300 s off passes either way, while 300.4 s is refused though the
    // message rounds it to 300 s.
    if (off >= -kClockSlack && off <= kClockSlack) return {};
    return fmt::format(
        "this PC's clock is {} off the system's; a receipt is dated by it, so none is issued "
        "until the clock is right (Debian: timedatectl set-ntp true)",
        base::DurationText(wholeSeconds(off)));
  }
  if (kept) {
    // The kept time is only a lower bound, as unknown time has passed since: with 12:00:00 kept,
    // 11:55:00 passes, 11:54:59 is refused, and a clock far ahead passes.
    if (at < *kept - kKeptSlack) {
      return "this PC's clock is behind the last time the system was heard; a receipt is dated "
             "by it, so none is issued until the clock is right";
    }
    return {};
  }
  return "this bridge has not heard the system's time, which a receipt's date is checked "
         "against; none is issued until it reaches the internet once";
}

}  // namespace quarnel::fiscal
