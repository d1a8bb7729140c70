// What every part of one node reads, and the messages it logs once.
//
// `Basics` is made with the node and never changes: the configuration, the logger, the two
// clocks and the limits of the calls to siblings. `Once` keeps which messages were logged,
// under its own lock, so that a fault that lasts is said once per stretch; any thread. Both
// live as long as the node.
#pragma once

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "peers/node.h"

namespace quarnel::peers {

struct Basics {
  const Config config;
  const base::Logger log;
  const base::WallNowFn now;       // wall time
  const base::SteadyNowFn steady;  // the intervals' time
  const CallLimits calls;
};

class Once {
 public:
  explicit Once(const base::Logger& log) : log_(log) {}

  // Logs the warning unless it was said under `key` since the key was last forgotten.
  void sayOnce(const std::string& key, std::string_view message,
               std::initializer_list<base::Attr> attrs) EXCLUDES(mu_);
  // Ends the stretch under `key`; true when something had been said under it.
  bool forget(const std::string& key) EXCLUDES(mu_);

 private:
  const base::Logger& log_;
  base::Mutex mu_;
  std::set<std::string> said_ GUARDED_BY(mu_);
};

}  // namespace quarnel::peers
