// The watch of this bridge's own stops, and the listening after one.
#include "peers/internal/own_stops.h"

#include <algorithm>

#include "peers/internal/sib.h"

namespace quarnel::peers {

namespace {

constexpr base::Duration kBeatEvery = std::chrono::milliseconds(250);
// A gap in the watch's beats this long is a stop. Half a silence window: a shorter one leaves a
// sibling that announces every 2 seconds heard.
constexpr base::Duration kOwnStopAfter = kHeardWithin / 2;

}  // namespace

void OwnStops::startWatching() {
  base::MutexLock lock(watch_mu_);
  if (watch_.joinable() || watching_.Done()) return;
  beat();
  watch_ = std::thread([this] {
    while (watching_.SleepFor(kBeatEvery)) beat();
  });
}

void OwnStops::stopWatching() {
  watching_.Cancel();
  base::MutexLock lock(watch_mu_);
  if (watch_.joinable()) watch_.join();
}

std::uint64_t OwnStops::seen() {
  base::MutexLock lock(mu_);
  return seen_;
}

bool OwnStops::listening() {
  const BootTime now = boot_();
  base::MutexLock lock(mu_);
  return now < listening_until_ || overdue(now);
}

bool OwnStops::overdue(BootTime now) const { return beat_ && now - *beat_ >= kOwnStopAfter; }

void OwnStops::mark(BootTime now, bool beating) {
  base::Duration stopped(0);
  {
    base::MutexLock lock(mu_);
    const bool stop = overdue(now);
    if (stop) {
      stopped = now - *beat_;
      listening_until_ = now + kHeardWithin;
      ++seen_;
    }
    // Measured from here on, so that the one who comes second does not see the stop again.
    if (beating || stop) beat_ = std::max(beat_.value_or(now), now);
  }
  if (stopped > base::Duration(0)) {
    b_.log.Info(
        "this bridge did not run for a while, as a PC that hangs or sleeps; it listens for its "
        "siblings for 10 seconds before it takes any of them for silent",
        {{"stopped", stopped}});
  }
}

}  // namespace quarnel::peers
