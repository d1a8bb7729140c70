// The node's watch of this bridge's own stops (base/own_stops.h). While it was stopped the
// bridge heard nothing, and that silence is not its siblings': after a stop nobody is taken for
// silent until the node has listened for one silence window.
//
// The watch starts when the node is opened, before its siblings can be set and its loop runs:
// so a stop as the bridge starts is seen too, and the start's own work in between (the store's
// first writes, on a slow disk) is none.
//
// Thread-safety: any thread. The basics must outlive the watch.
#pragma once

#include <memory>

#include "base/boot_clock.h"
#include "base/own_stops.h"
#include "peers/internal/basics.h"
#include "peers/internal/sib.h"

namespace quarnel::peers {

// The node's watch, on `boot`: each stop it sees is logged.
std::unique_ptr<base::OwnStops> watchOwnStops(const Basics& basics, base::BootNowFn boot);

// Whether nobody is taken for silent now: the node listens after a stop, or the watch's last
// beat is so overdue that a stop has not been seen yet.
inline bool listensAfterStop(base::OwnStops& stops) { return stops.StoppedWithin(kHeardWithin); }

}  // namespace quarnel::peers
