// A port for a test's listener or client: one that nothing held on any IPv4 address a moment
// ago, chosen at random below the range the system gives outgoing connections, so that the
// connections of tests running beside it do not take it before its listener starts. Another
// test may still choose the same one in between: rare, not impossible.
#pragma once

#include <vector>

namespace quarnel::testing {

// A port on 127.0.0.1; aborts the test program when no socket can be had.
int FreePort();
// `n` different such ports, for listeners of one test that must not meet.
std::vector<int> FreePorts(int n);

}  // namespace quarnel::testing
