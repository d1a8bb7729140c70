// A port on loopback for a test's listener or client: one that nothing listened on a moment
// ago. Another program may take it in between; the tests that use it start the listener at once.
#pragma once

#include <vector>

namespace quarnel::testing {

// A port on 127.0.0.1; aborts the test program when no socket can be had.
int FreePort();
// `n` different such ports, for listeners of one test that must not meet.
std::vector<int> FreePorts(int n);

}  // namespace quarnel::testing
