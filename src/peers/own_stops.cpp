// The node's watch of this bridge's own stops, and what it logs of one.
#include "peers/internal/own_stops.h"

namespace quarnel::peers {

namespace {

// A gap in the watch's beats this long is a stop. Half a silence window: a shorter one leaves a
// sibling that announces every 2 seconds heard.
constexpr base::Duration kOwnStopAfter = kHeardWithin / 2;

}  // namespace

std::unique_ptr<base::OwnStops> watchOwnStops(const Basics& basics, base::BootNowFn boot) {
  return std::make_unique<base::OwnStops>(
      std::move(boot), kOwnStopAfter, [&log = basics.log](base::Duration stopped) {
        log.Info(
            "this bridge did not run for a while, as a PC that hangs or sleeps; it listens for "
            "its siblings for 10 seconds before it takes any of them for silent",
            {{"stopped", stopped}});
      });
}

}  // namespace quarnel::peers
