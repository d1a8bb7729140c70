// A text that one thread puts once (a page's posted result, a line a fake heard) and another
// waits for. Safe to use from any threads; it must outlive them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace quarnel::testing {

class PostedText {
 public:
  void Put(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
    cv_.notify_all();
  }
  // The text once it was put, or none after `limit`.
  std::optional<std::string> Wait(base::Duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return text_.has_value(); });
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> text_;
};

}  // namespace quarnel::testing
