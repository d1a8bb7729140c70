// Waiting in a test for a state that the code under test reaches on its own threads, where
// nothing signals it: `done` is asked every few milliseconds until it holds or the time runs
// out. Safe from any thread; `done` must be.
#pragma once

#include <chrono>
#include <thread>

namespace quarnel::testing {

// Whether `done()` held before `timeout` passed; it is asked once more at the end.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace quarnel::testing
