// A sibling's lives as this bridge sees them: heard or silent, each run of it from a start to its
// end, whether its calls work, and what the tick makes of that (stood in for because it is silent
// or keeps starting again, or because it is heard and cannot be called). docs/siblings.md is the
// written account of these states and moves; these functions are it, in one place.
//
// Pure functions over one record, called under the roster's lock. Every time is the node's
// steady time but the wall time `hear` dates the report with.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "peers/internal/sib.h"

namespace quarnel::peers {

// Nothing heard from a sibling for this long between two hearings, while its announcements
// arrive here, is a break: it, or the way to it, was away, and it is heard anew. Its
// announcements come every 2 seconds: three lost in a row. Where they do not arrive, only a
// silence (10 seconds) is one.
inline constexpr base::Duration kBreakAfter = std::chrono::seconds(7);
// A run of a bridge numbers its announcements one by one, every 2 seconds; one that starts
// numbers them from its clock's milliseconds, past all it sent before. So an announcement more
// than this many numbers, plus one for each second since the last one taken, past the last is
// the first of a new run: announcements lost on the way or dropped here skip fewer.
inline constexpr std::uint64_t kRestartLeap = 2;
// A sibling that starts again within this long of its last new start keeps starting again.
inline constexpr base::Duration kRestartingWithin = std::chrono::seconds(60);

// What the tick found of one sibling, in the order it is logged.
enum class News { kSilent, kStanding, kRestarting, kBack, kUnreachable, kReachable };

// Heard within the last 10 seconds at `now`; silent from 10 seconds after it was last heard,
// or from when its record was made when never heard.
bool isHeard(const SibState& s, base::SteadyTime now);
base::SteadyTime silentFrom(const SibState& s);
// This bridge prints the pages' tickets for its network printers: silent or restarting
// (`standing`), or heard and not callable (`unreachable`).
bool standsIn(const SibState& s);

// Whether the announcement `seq`, stamped `stamp` by the sibling's clock and `arrived` here (its
// taking where the socket gives no arrival time), is the first of a new run of the sibling (see
// kRestartLeap): read from the numbers and stamps it sent, so neither how long the announcements
// waited in this bridge's socket nor which of them its limits dropped changes it. Never across
// this bridge's own stop: nothing that arrived before its end is compared with.
bool startedAgain(const SibState& s, std::uint64_t seq, base::WallTime stamp,
                  base::SteadyTime arrived);
// Heard at `now` (steady) and `wall` (for the report), `started_again` when its announcement
// is a new start. At a new start its calls count no more; after a break (kBreakAfter) the calls
// begun before it count no more, while how long its calls have failed holds; either begins a
// new stretch without a break. Two new starts within a minute make it one that keeps starting
// again. True when it is newly heard after a silence.
bool markHeard(SibState& s, base::SteadyTime now, base::WallTime wall, bool started_again);
// A call that began at `began` failed at `now`: it counts only while the sibling is heard and
// when it began in the sibling's current life, after this bridge's last stop. True when it
// counted; then `cause`, when given, is what the tick says of it should it take the sibling as
// one that cannot be called.
bool callFailed(SibState& s, base::SteadyTime began, base::SteadyTime now, std::string_view cause);
// A call was answered: its calls work.
void callAnswered(SibState& s);
// Whether its pulls try it every 4 seconds, whatever failed before, since they alone can end
// its stand-in: it cannot be called, or it is stood in for and heard and no call of this life
// has been answered yet.
bool probing(const SibState& s, base::SteadyTime now);
// This bridge did not run until `now`: what it counted of the sibling before says nothing of it
// now, so every count starts again (a stand-in already begun goes on until its end).
void countAgain(SibState& s, base::SteadyTime now);
// The tick's decision at `now`. While this bridge listens after a stop of its own, nothing is
// decided of a sibling not heard.
std::vector<News> judge(SibState& s, base::SteadyTime now, bool listening);

}  // namespace quarnel::peers
