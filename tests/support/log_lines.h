// A log sink that keeps every line in memory, for tests that look at what was logged or wait
// for a line to appear. Thread-safe: the code under test writes from its own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace quarnel::testing {

class LogLines final : public base::LogSink {
 public:
  void Write(std::string_view line) override;

  // How many lines hold every one of `parts`.
  int Count(std::initializer_list<std::string_view> parts) const;
  int Count(std::string_view part) const { return Count({part}); }
  // The lines that hold `part`, in the order they were written.
  std::vector<std::string> With(std::string_view part) const;
  // Every line, line ends included, as one text.
  std::string All() const;
  // Waits until at least `n` lines hold `part`; false when `timeout` passed first.
  bool WaitFor(std::string_view part, int n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  int countLocked(std::initializer_list<std::string_view> parts) const;

  mutable std::mutex mu_;  // guards lines_
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The time that a line of the bridge's log carries (its leading "time=..."); none when it
// carries none.
std::optional<base::WallTime> LoggedTime(std::string_view line);

// A logger writing to `lines`.
inline base::Logger LoggerTo(const std::shared_ptr<LogLines>& lines) { return base::Logger(lines); }

}  // namespace quarnel::testing
