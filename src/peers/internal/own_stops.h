// The stops of this bridge's own: the process stopped, the PC hung or slept. While it was
// stopped the bridge heard nothing, and that silence is not its siblings': after a stop nobody is
// taken for silent until the node has listened for one silence window.
//
// A watch on a task of its own beats every 250 ms and does nothing else, so a gap in its beats
// is a stop wherever in the node it landed (between two ticks or inside one, while the tick
// waits on the store or the printer manager), and a tick that itself takes long is none, as the
// watch beats on meanwhile. Whoever asks first after a stop sees it: the watch when it wakes, or
// the tick, which takes a last beat so overdue as a stop the watch has not woken to see yet.
// The gaps are measured on the boot clock, which counts a suspend of the PC too. The watch starts
// when the node is opened, before its siblings can be set and its loop runs: so a stop as the
// bridge starts is seen too, and the start's own work in between (the store's first writes, on a
// slow disk) is none. Without a beat (a node never opened) no stop is seen.
//
// Thread-safety: any thread; its own lock, under which it calls out to nothing. The basics must
// outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "peers/internal/basics.h"
#include "peers/internal/boot_clock.h"

namespace quarnel::peers {

class OwnStops {
 public:
  OwnStops(const Basics& basics, BootNowFn boot) : b_(basics), boot_(std::move(boot)) {}

  ~OwnStops() { stopWatching(); }
  OwnStops(const OwnStops&) = delete;
  OwnStops& operator=(const OwnStops&) = delete;

  // The watch, on a task of its own: beats at once and every 250 ms until `stopWatching`. A
  // second start, or one after the stop, does nothing.
  void startWatching() EXCLUDES(mu_, watch_mu_);
  void stopWatching() EXCLUDES(watch_mu_);
  // One beat of the watch, now.
  void beat() EXCLUDES(mu_) { mark(boot_(), true); }
  // Before the tick takes anyone for silent: a stop that the watch has not seen yet is seen now.
  void look() EXCLUDES(mu_) { mark(boot_(), false); }
  // Whether nobody is taken for silent now: the node listens after a stop, or the watch's last
  // beat is so overdue that a stop has not been seen yet.
  bool listening() EXCLUDES(mu_);
  // How many stops have been seen so far.
  std::uint64_t seen() EXCLUDES(mu_);

 private:
  // A gap since the last beat long enough is a stop that ends at `now`: logged, and the
  // listening starts. The watch's beat is taken in any case, a look only when it saw a stop.
  void mark(BootTime now, bool beating) EXCLUDES(mu_);
  bool overdue(BootTime now) const REQUIRES(mu_);

  const Basics& b_;
  const BootNowFn boot_;
  const base::Context watching_ = base::Context::Background().WithCancel();
  base::Mutex watch_mu_;
  std::thread watch_ GUARDED_BY(watch_mu_);
  base::Mutex mu_;
  std::uint64_t seen_ GUARDED_BY(mu_) = 0;
  std::optional<BootTime> beat_ GUARDED_BY(mu_);           // the last beat; none before the first
  BootTime listening_until_ GUARDED_BY(mu_) = BootTime{};  // the boot: no listening yet
};

}  // namespace quarnel::peers
