// Cancellation signals.
//
// A `Context` is a cheap handle on a cancellation state: cancelled by its owner (`Cancel`),
// by its parent's cancellation, or when its deadline passes (a process-wide timer fires it, so
// stop tokens and `OnCancel` callbacks see a deadline like any cancellation). `Detached` gives
// a context that the original's cancellation does not reach. All members are thread-safe.
//
// Waiting: `SleepFor`, `Wait`, `WaitFor` and `WaitUntil` wake at once on cancellation; long
// calls can register an `OnCancel` callback (close a socket, interrupt SQLite) or poll `Done`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::base {

// The errors of a context that is done (texts as Go's).
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// Holds a callback registered with `OnCancel`; destroying it deregisters the callback (and
// waits for it if it is running on another thread).
class CancelCallback {
 public:
  CancelCallback() = default;
  explicit CancelCallback(std::stop_token token, std::function<void()> fn)
      : cb_(std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token),
                                                                        std::move(fn))) {}

 private:
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class Context {
 public:
  // Never cancelled, no deadline.
  static Context Background();

  // A child that is cancelled by Cancel() on it, or with its parent.
  Context WithCancel() const;
  // A child with a deadline: the earlier of this one's and `deadline`.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Duration timeout) const;
  // A context that this one's cancellation and deadline do not reach (it can be cancelled on
  // its own).
  Context Detached() const;

  void Cancel() const;
  bool Done() const { return state_->source.stop_requested(); }
  // Ok while not done; else ErrCanceled or ErrDeadlineExceeded.
  Status Err() const;
  std::optional<TimePoint> Deadline() const { return state_->deadline; }
  std::stop_token Token() const { return state_->source.get_token(); }

  // Sleeps; false when cancelled first.
  bool SleepFor(Duration d) const;

  // Waits on `cv` (with `lock` held) until `pred()` holds, the context is done, or the time
  // passes. Returns pred()'s last value.
  template <typename Lock, typename Pred>
  bool Wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    return cv.wait(lock, Token(), std::move(pred));
  }
  template <typename Lock, typename Pred>
  bool WaitUntil(Lock& lock, std::condition_variable_any& cv, TimePoint until, Pred pred) const {
    return cv.wait_until(lock, Token(), until, std::move(pred));
  }
  template <typename Lock, typename Pred>
  bool WaitFor(Lock& lock, std::condition_variable_any& cv, Duration timeout, Pred pred) const {
    return WaitUntil(lock, cv, Clock::now() + timeout, std::move(pred));
  }

  // Runs `fn` once when the context is cancelled; at once (on this thread) if it already is.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const {
    return CancelCallback(Token(), std::move(fn));
  }

  // Shared by the copies of one context.
  struct State {
    State();
    explicit State(std::nostopstate_t);
    ~State();
    std::stop_source source;
    std::optional<TimePoint> deadline;
    std::atomic<bool> by_deadline{false};
    std::shared_ptr<State> parent;
    // Cancels `source` when the parent is cancelled; destroyed before `source`.
    std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
    // Whether the deadline timer still holds this state (guarded by the timer's lock).
    bool timed = false;
  };

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quarnel::base
