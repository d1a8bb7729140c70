// Waiting in a test for a state that other threads bring about and that no signal announces:
// the state is looked at every few milliseconds until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace quarnel::testing {

// Whether `holds()` became true within `timeout`; it is asked at once and then every `every`
// (longer where asking is costly, such as running a process).
template <typename Pred>
bool Eventually(Pred holds, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace quarnel::testing
