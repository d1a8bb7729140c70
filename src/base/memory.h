// Bounds on the process's own memory that only the program may set, once at its start.
//
// `LimitMallocArenas` is called by the bridge's main before it starts any thread.
#pragma once

namespace quarnel::base {

// glibc's malloc gives each thread that meets a busy arena an arena of its own (up to eight per
// core), and each keeps its freed memory for itself; the bridge's threads are few and mostly
// wait on the network, the printers and the store, so they share one arena instead.
void LimitMallocArenas();

}  // namespace quarnel::base
