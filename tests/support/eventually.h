// Waiting in a test for a state that other threads bring about and that no signal announces:
// the state is looked at every few milliseconds until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace quarnel::testing {

// Whether `holds()` became true within `timeout`; it is first asked at once.
template <typename Pred>
bool Eventually(Pred holds, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quarnel::testing
