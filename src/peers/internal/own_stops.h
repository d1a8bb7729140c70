// The stops of this bridge's own: the process stopped, the PC hung or slept. While it was
// stopped the bridge heard nothing, and that silence is not its siblings': after a stop nobody is
// taken for silent until the node has listened for one silence window.
//
// A watch on a task of its own beats every 250 ms and does nothing else, so a gap in its beats
// is a stop wherever in the node it landed (between two ticks or inside one, while the tick
// waits on the store or the printer manager), and a tick that itself takes long is none, as the
// watch beats on meanwhile. Whoever asks first after a stop sees it: the watch when it wakes, or
// the tick, which takes a last beat so overdue as a stop the watch has not woken to see yet.
// Without a watch (a node whose loop does not run) no stop is seen.
//
// Thread-safety: any thread; its own lock, under which it calls out to nothing. The basics must
// outlive it.
#pragma once

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "peers/internal/basics.h"

namespace quarnel::peers {

class OwnStops {
 public:
  explicit OwnStops(const Basics& basics) : b_(basics) {}

  // The watch: beats at once and every 250 ms until `ctx` ends.
  void watch(const base::Context& ctx);
  // One beat of the watch at `now` (steady time).
  void beat(base::SteadyTime now) EXCLUDES(mu_) { mark(now, true); }
  // Before the tick takes anyone for silent at `now`: a stop that the watch has not seen yet is
  // seen now.
  void look(base::SteadyTime now) EXCLUDES(mu_) { mark(now, false); }
  // Whether nobody is taken for silent at `now`: the node listens after a stop, or the watch's
  // last beat is so overdue that a stop has not been seen yet.
  bool listening(base::SteadyTime now) EXCLUDES(mu_);

 private:
  // A gap since the last beat long enough is a stop that ends at `now`: logged, and the
  // listening starts. The watch's beat is taken in any case, a look only when it saw a stop.
  void mark(base::SteadyTime now, bool beating) EXCLUDES(mu_);
  bool overdue(base::SteadyTime now) const REQUIRES(mu_);

  const Basics& b_;
  base::Mutex mu_;
  // The last beat; zero: no watch yet.
  base::SteadyTime beat_ GUARDED_BY(mu_) = base::kZeroSteadyTime;
  base::SteadyTime listening_until_ GUARDED_BY(mu_) = base::kZeroSteadyTime;
};

}  // namespace quarnel::peers
