// Threads kept to read the consoles' answers for relays, while each relay's connection thread
// writes to the browser: kept between answers, so that an answer does not pay for starting a
// thread. A job that finds no thread idle gets a new one; at most `kept` threads stay idle for
// the next jobs, the others end after their job.
//
// Thread-safe. The destructor waits for the jobs handed over and joins every thread; a job must
// end by itself (a relay waits for its reading to end before it returns).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace quarnel::console {

class Readers {
 public:
  explicit Readers(std::size_t kept) : kept_(kept) {}
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // Runs `job` on a thread of the set.
  void Run(std::function<void()> job) EXCLUDES(mu_);

 private:
  void serve() EXCLUDES(mu_);

  const std::size_t kept_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);  // handed over, not yet taken
  std::size_t idle_ GUARDED_BY(mu_) = 0;                    // threads waiting for a job
  std::vector<std::thread> threads_ GUARDED_BY(mu_);        // started, not yet joined
  std::vector<std::thread::id> ended_ GUARDED_BY(mu_);      // of those, the ones that ended
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace quarnel::console
