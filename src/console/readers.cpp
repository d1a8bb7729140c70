/*
 * Jobs pass through one queue: Run wakes an idle thread or starts a new one, and serve takes jobs
 * until the set stops or enough threads are idle. A thread cannot join itself, so it leaves its id
 * for a later Run; the destructor joins the rest.
 */
#include "console/internal/readers.h"

#include <algorithm>

namespace quarnel::console {

Readers::~Readers() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void Readers::Run(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    base::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    // A woken thread counts as idle until it runs again, so the queue length matters: one idle
    // thread and two queued jobs start another thread.
    if (idle_ >= jobs_.size()) {
      cv_.notify_one();
    } else {
      threads_.emplace_back([this] { serve(); });
    }
    // Threads that ended after their job are joined here, by the next job's caller.
    for (const std::thread::id id : ended_) {
      auto t = std::find_if(threads_.begin(), threads_.end(),
                            [id](const std::thread& t) { return t.get_id() == id; });
      ended.push_back(std::move(*t));
      threads_.erase(t);
    }
    ended_.clear();
  }
  for (std::thread& t : ended) t.join();
}

void Readers::serve() {
  base::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the thread waits again
    lock.lock();
    if (!stopping_ && idle_ >= kept_) {
      ended_.push_back(std::this_thread::get_id());
      return;
    }
  }
}

}  // namespace quarnel::console
