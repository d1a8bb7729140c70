// A disk that the test holds: while it is held, the store's writer thread stops before each
// write of body bytes, as behind a disk too slow to keep up.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "console/copy.h"

namespace quarnel::testing {

class HeldDisk {
 public:
  console::StoreHooks Hooks() {
    return console::StoreHooks{.before_write = [s = state_] {
      std::unique_lock lock(s->mu);
      ++s->waiting;
      s->cv.notify_all();
      s->cv.wait(lock, [&] { return !s->held; });
      --s->waiting;
    }};
  }
  // Waits until the writer stands at the held disk.
  void WaitForWriter() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->waiting > 0; });
  }
  void Hold() {
    std::lock_guard lock(state_->mu);
    state_->held = true;
  }
  void Release() {
    std::lock_guard lock(state_->mu);
    state_->held = false;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    int waiting = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quarnel::testing
