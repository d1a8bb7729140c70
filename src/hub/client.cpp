// A page's connection queue: taking what to write, waiting for more, pushing messages under the
// cap, and ending the connection with its disconnect message.
#include "hub/internal/client.h"

#include "hub/internal/messages.h"

namespace quarnel::hub {

Client::Batch Client::Take() {
  base::MutexLock lock(mu_);
  Batch batch;
  batch.messages.assign(std::make_move_iterator(queue_.begin()),
                        std::make_move_iterator(queue_.end()));
  queue_.clear();
  queued_bytes_ = 0;
  if (end_ && !end_taken_) {
    end_taken_ = true;
    batch.end = end_;
  }
  return batch;
}

void Client::WaitFor(const base::Context& ctx, base::SteadyTime until) {
  base::MutexLock lock(mu_);
  ctx.WaitUntil(lock, cv_, until,
                [this]() REQUIRES(mu_) { return !queue_.empty() || (end_ && !end_taken_); });
}

void Client::Unwake() {
  base::MutexLock lock(mu_);
  wake_ = nullptr;
  cut_ = nullptr;
}

void Client::signal() {
  cv_.notify_all();
  if (wake_) wake_();
}

bool Client::push(Message m) {
  base::MutexLock lock(mu_);
  return pushLocked(std::move(m));
}

bool Client::pushLocked(Message m) {
  if (state_ == State::kEnding) return false;
  if (queued_bytes_ + m->size() > kMaxQueuedBytes) return false;
  queued_bytes_ += m->size();
  queue_.push_back(std::move(m));
  signal();
  return true;
}

bool Client::end(Disconnect d, bool drop_queue) {
  base::MutexLock lock(mu_);
  if (state_ == State::kEnding) return false;
  state_ = State::kEnding;
  if (drop_queue) {
    // A page too slow to read its queue would not read the disconnect either: its connection
    // is cut, where the transport can, rather than left to its write deadline.
    queue_.clear();
    queued_bytes_ = 0;
    if (cut_) cut_();
  }
  // The disconnect is written even past the cap: it is small and the last message.
  queue_.push_back(std::make_shared<const std::string>(DisconnectPush(d)));
  end_ = d;
  signal();
  return true;
}

}  // namespace quarnel::hub
