// Cancellation signals.
//
// A `Context` is a cheap handle on a cancellation state: cancelled by its owner (`Cancel`),
// by its parent's cancellation, or when its deadline passes. `Detached` gives a context that
// the original's cancellation does not reach. All members are thread-safe.
//
// A deadline costs nothing until something depends on it firing: `Done` and `Err` compare it
// with the clock, and the waits below end at it on their own. Only a stop token taken with
// `Token` (or a callback registered with `OnCancel`) registers the context with a
// process-wide timer, so that the token and the callbacks see the deadline like any
// cancellation.
//
// Waiting: `SleepFor`, `Wait`, `WaitFor` and `WaitUntil` wake at once on cancellation and at
// the deadline; long calls can register an `OnCancel` callback (close a socket, interrupt
// SQLite) or poll `Done`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::base {

// The errors of a context that is done.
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
  Context WithDeadline(SteadyTime deadline) const;
  Context WithTimeout(Duration timeout) const;
  // A context that this one's cancellation and deadline do not reach (it can be cancelled on
  // its own).
  Context Detached() const;

  void Cancel() const;
  bool Done() const { return state_->source.stop_requested() || state_->Expired(); }
  // Ok while not done; else ErrCanceled or ErrDeadlineExceeded.
  Status Err() const;
  // Why a done context ended: ErrCanceled or ErrDeadlineExceeded. Asking a context that is not
  // done is a fault of the caller and ends the program.
  const Error& Cause() const;
  // Whether `err` is this context's own end: it is done, and `err` is, or was caused by, the
  // error it ended with (a call it cut off), not a failure of the call's own.
  bool EndedBy(const Error& err) const { return Done() && Is(err, Cause()); }
  std::optional<SteadyTime> Deadline() const { return state_->deadline; }
  // Stop is requested on the token at cancellation and when the deadline passes.
  std::stop_token Token() const {
    if (state_->deadline && !state_->armed.load(std::memory_order_acquire)) arm();
    return state_->source.get_token();
  }

  // Sleeps; false when cancelled first.
  bool SleepFor(Duration d) const;

  // Waits on `cv` (with `lock` held) until `pred()` holds, the context is done, or the time
  // passes. Returns pred()'s last value.
  // A wait ends at the deadline by itself; once the deadline is with the timer (a token or a
  // callback depends on it), the wait ends through the timer, as the callbacks do.
  template <typename Lock, typename Pred>
  bool Wait(Lock& lock, std::condition_variable_any& cv, Pred pred) const {
    if (!waitsForDeadline()) return cv.wait(lock, state_->source.get_token(), std::move(pred));
    return cv.wait_until(lock, state_->source.get_token(), *state_->deadline, std::move(pred));
  }
  template <typename Lock, typename Pred>
  bool WaitUntil(Lock& lock, std::condition_variable_any& cv, SteadyTime until, Pred pred) const {
    if (waitsForDeadline() && *state_->deadline < until) until = *state_->deadline;
    return cv.wait_until(lock, state_->source.get_token(), until, std::move(pred));
  }
  template <typename Lock, typename Pred>
  bool WaitFor(Lock& lock, std::condition_variable_any& cv, Duration timeout, Pred pred) const {
    return WaitUntil(lock, cv, SteadyClock::now() + timeout, std::move(pred));
  }

  // Runs `fn` once when the context is cancelled; at once (on this thread) if it already is.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const {
    return CancelCallback(Token(), std::move(fn));
  }

  // Why a context ended; set once, before stop is requested on its source.
  enum class Reason : int { kNone, kCanceled, kDeadline };

  // Shared by the copies of one context.
  struct State {
    State();
    explicit State(std::nostopstate_t);
    ~State();
    bool Expired() const { return deadline && SteadyClock::now() >= *deadline; }
    // Ends the context for `why`, unless it already ended; a passed deadline wins over the
    // reason given, as it ended the context first.
    void End(Reason why);

    std::stop_source source;
    std::optional<SteadyTime> deadline;  // set before the state is linked or shared, then fixed
    std::atomic<Reason> reason{Reason::kNone};
    // Whether the deadline was handed to the timer (or fired at once) for a token's sake.
    std::atomic<bool> armed{false};
    std::shared_ptr<State> parent;
    // Ends this context when the parent ends; destroyed before `source`.
    std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
  };

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // A child ended with this context, whose deadline is `deadline`.
  Context child(std::optional<SteadyTime> deadline) const;
  // Makes the deadline request stop on the source: at once when it has passed, else through
  // the timer. Once per state.
  void arm() const;
  bool waitsForDeadline() const {
    return state_->deadline && !state_->armed.load(std::memory_order_acquire);
  }
  std::shared_ptr<State> state_;
};

}  // namespace quarnel::base
