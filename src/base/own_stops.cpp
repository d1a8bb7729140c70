// The watch of this process's own stops.
#include "base/own_stops.h"

#include <algorithm>

namespace quarnel::base {

namespace {

constexpr Duration kBeatEvery = std::chrono::milliseconds(250);

}  // namespace

void OwnStops::StartWatching() {
  MutexLock lock(watch_mu_);
  if (watch_.joinable() || watching_.Done()) return;
  Beat();
  watch_ = std::thread([this] {
    while (watching_.SleepFor(kBeatEvery)) Beat();
  });
}

void OwnStops::StopWatching() {
  watching_.Cancel();
  MutexLock lock(watch_mu_);
  if (watch_.joinable()) watch_.join();
}

std::uint64_t OwnStops::Seen() {
  MutexLock lock(mu_);
  return seen_;
}

bool OwnStops::StoppedWithin(Duration within) {
  const BootTime now = boot_();
  MutexLock lock(mu_);
  return (last_end_ && now < *last_end_ + within) || overdue(now);
}

bool OwnStops::overdue(BootTime now) const { return beat_ && now - *beat_ >= stop_after_; }

void OwnStops::mark(BootTime now, bool beating) {
  Duration stopped(0);
  {
    MutexLock lock(mu_);
    const bool stop = overdue(now);
    if (stop) {
      stopped = now - *beat_;
      last_end_ = now;
      ++seen_;
    }
    // Measured from here on, so that the one who comes second does not see the stop again.
    if (beating || stop) beat_ = std::max(beat_.value_or(now), now);
  }
  if (stopped > Duration(0) && stopped_) stopped_(stopped);
}

}  // namespace quarnel::base
