// The server core's watch on its connections' peers: one thread that ends a connection's
// context as soon as the peer closes or resets its side, so that a handler waiting on its
// request's context learns that nobody waits for the answer any more.
//
// `Watch` and `Forget` may be called from any thread; a socket must stay open until it is
// forgotten. The watcher must outlive every watched socket's `Forget`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/wake_fd.h"

namespace quarnel::http {

class HangupWatcher {
 public:
  static base::Result<std::unique_ptr<HangupWatcher>> Start();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Cancels `ctx` when the peer of `fd` hangs up (once); the id is `Forget`'s.
  std::uint64_t Watch(int fd, base::Context ctx) EXCLUDES(mu_);
  void Forget(std::uint64_t id, int fd) EXCLUDES(mu_);

 private:
  HangupWatcher(int epoll_fd, base::WakeFd wake);
  void run() EXCLUDES(mu_);

  const int epoll_fd_;
  const base::WakeFd wake_;  // ends the thread
  base::Mutex mu_;
  std::map<std::uint64_t, base::Context> watched_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;  // 0 is the wake-up descriptor's
  std::jthread thread_;
};

}  // namespace quarnel::http
