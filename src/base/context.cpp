// Cancellation states, the contexts derived from them, and the one process-wide timer thread that
// ends the contexts whose stop tokens or callbacks must see their deadline.
#include "base/context.h"

#include <map>
#include <thread>

#include "base/mutex.h"

namespace quarnel::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace {

// One thread for the whole process that ends contexts when their deadlines pass, for the
// contexts whose stop tokens or cancel callbacks must see the deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(const std::shared_ptr<Context::State>& state) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = due_.emplace(*state->deadline, state);
    // The timer thread sleeps until the earliest deadline; only a new earliest one moves it.
    if (it == due_.begin()) cv_.notify_all();
  }

  // Called by the destructor of a state that was armed: its weak pointer has expired, so the
  // expired entries at its deadline are dropped (none when the timer took it already).
  void Forget(Context::State* state) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto [first, last] = due_.equal_range(*state->deadline);
    for (auto it = first; it != last;) {
      it = it->second.expired() ? due_.erase(it) : std::next(it);
    }
  }

 private:
  DeadlineTimer() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void run(std::stop_token stop) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(lock, stop, [&]() REQUIRES(mu_) { return !due_.empty(); });
        continue;
      }
      auto first = due_.begin();
      if (SteadyClock::now() < first->first) {
        // Copy the time: `Forget` may erase the entry while the wait has let go of the lock.
        const SteadyTime at = first->first;
        cv_.wait_until(lock, stop, at,
                       [&]() REQUIRES(mu_) { return due_.empty() || due_.begin()->first < at; });
        continue;
      }
      std::shared_ptr<Context::State> state = first->second.lock();
      due_.erase(first);
      if (!state) continue;
      lock.unlock();
      state->End(Context::Reason::kDeadline);
      state.reset();  // may destroy the state, whose destructor takes the lock
      lock.lock();
    }
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> due_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace

Context::State::State() = default;
Context::State::State(std::nostopstate_t) : source(std::nostopstate) {}
Context::State::~State() {
  parent_link.reset();
  if (armed) DeadlineTimer::Instance().Forget(this);
}

void Context::State::End(Reason why) {
  if (!source.stop_possible()) return;
  Reason none = Reason::kNone;
  reason.compare_exchange_strong(none, Expired() ? Reason::kDeadline : why);
  source.request_stop();
}

void Context::arm() const {
  if (state_->armed.exchange(true)) return;
  if (state_->source.stop_requested()) return;
  if (state_->Expired()) {
    state_->End(Reason::kDeadline);
  } else {
    DeadlineTimer::Instance().Add(state_);
  }
}

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>(std::nostopstate);
  return Context(background);
}

Context Context::WithCancel() const { return child(state_->deadline); }

Context Context::WithDeadline(SteadyTime deadline) const {
  if (state_->deadline && *state_->deadline <= deadline) return WithCancel();
  Context made = child(deadline);
  // A deadline already passed ends the context at once; a later one only when it is asked.
  if (made.state_->Expired()) made.state_->End(Reason::kDeadline);
  return made;
}

Context Context::child(std::optional<SteadyTime> deadline) const {
  auto child = std::make_shared<State>();
  // Everything the parent's callback reads is written before the callback is registered: from
  // then on the parent's end may run `End` on the child on another thread.
  child->deadline = deadline;
  child->parent = state_;
  State* raw = child.get();
  State* parent = state_.get();
  child->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(),
      std::function<void()>([raw, parent] { raw->End(parent->reason.load()); }));
  return Context(std::move(child));
}

Context Context::WithTimeout(Duration timeout) const {
  return WithDeadline(SteadyClock::now() + timeout);
}

Context Context::Detached() const { return Context(std::make_shared<State>()); }

void Context::Cancel() const { state_->End(Reason::kCanceled); }

Status Context::Err() const {
  if (!Done()) return OkStatus();
  return Cause();
}

const Error& Context::Cause() const {
  if (state_->source.stop_requested()) {
    return state_->reason.load() == Reason::kDeadline ? ErrDeadlineExceeded : ErrCanceled;
  }
  if (!state_->Expired()) BrokenContract("Context::Cause on a context that is not done");
  return ErrDeadlineExceeded;
}

bool Context::SleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitFor(lock, cv, d, [] { return false; });
  return !Done();
}

}  // namespace quarnel::base
