// A watch of this process's own stops: the process stopped, the PC hung or slept. Meanwhile
// the process ran nothing, so what it measured across a stop (a silence, a call's time limit)
// says nothing of the others it waited on; who uses the watch asks it whether a stop came.
//
// A watch on a task of its own beats every 250 ms and does nothing else, so a gap in its beats
// is a stop wherever in the process it landed (between two steps of the work or inside one,
// while it waits on a store or a call), and a step that itself takes long is none, as the watch
// beats on meanwhile. Whoever asks first after a stop sees it: the watch when it wakes, or a
// look, which takes a last beat so overdue as a stop the watch has not woken to see yet. The
// gaps are measured on the boot clock, which counts a suspend of the PC too. Without a beat (a
// watch never started) no stop is seen.
//
// Thread-safety: any thread; its own lock, under which it calls out to nothing. `stopped` is
// called without it, on the thread that saw the stop, and must outlive the watch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "base/boot_clock.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace quarnel::base {

class OwnStops {
 public:
  // Told how long each stop lasted once it is seen.
  using StoppedFn = std::function<void(Duration stopped)>;

  // A gap of `stop_after` or more in the beats, on `boot`, is a stop; `stopped` may be empty.
  OwnStops(BootNowFn boot, Duration stop_after, StoppedFn stopped = {})
      : boot_(std::move(boot)), stop_after_(stop_after), stopped_(std::move(stopped)) {}

  ~OwnStops() { StopWatching(); }
  OwnStops(const OwnStops&) = delete;
  OwnStops& operator=(const OwnStops&) = delete;

  // The watch, on a task of its own: beats at once and every 250 ms until `StopWatching`. A
  // second start, or one after the stop, does nothing.
  void StartWatching() EXCLUDES(mu_, watch_mu_);
  void StopWatching() EXCLUDES(watch_mu_);
  // One beat of the watch, now.
  void Beat() EXCLUDES(mu_) { mark(boot_(), true); }
  // Before what a stop would change is judged: a stop that the watch has not seen yet is seen
  // now.
  void Look() EXCLUDES(mu_) { mark(boot_(), false); }
  // How many stops have been seen so far.
  std::uint64_t Seen() EXCLUDES(mu_);
  // Whether the last stop seen ended less than `within` ago, or the watch's last beat is so
  // overdue that a stop has not been seen yet.
  bool StoppedWithin(Duration within) EXCLUDES(mu_);

 private:
  // A gap since the last beat long enough is a stop that ends at `now`: counted, and told. The
  // watch's beat is taken in any case, a look only when it saw a stop.
  void mark(BootTime now, bool beating) EXCLUDES(mu_);
  bool overdue(BootTime now) const REQUIRES(mu_);

  const BootNowFn boot_;
  const Duration stop_after_;
  const StoppedFn stopped_;
  const Context watching_ = Context::Background().WithCancel();
  Mutex watch_mu_;
  std::thread watch_ GUARDED_BY(watch_mu_);
  Mutex mu_;
  std::uint64_t seen_ GUARDED_BY(mu_) = 0;
  std::optional<BootTime> beat_ GUARDED_BY(mu_);      // the last beat; none before the first
  std::optional<BootTime> last_end_ GUARDED_BY(mu_);  // of the last stop seen; none before
};

}  // namespace quarnel::base
