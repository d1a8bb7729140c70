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
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::http {

class HangupWatcher {
 public:
  static base::Result<std::unique_ptr<HangupWatcher>> Start();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Cancels `ctx` when the peer of `fd` hangs up (once); the id is `Forget`'s.
  std::uint64_t Watch(int fd, base::Context ctx);
  void Forget(std::uint64_t id, int fd);

 private:
  HangupWatcher(int epoll_fd, int wake_fd);
  void run();

  const int epoll_fd_;
  const int wake_fd_;  // ends the thread
  std::mutex mu_;      // guards watched_ and next_id_
  std::map<std::uint64_t, base::Context> watched_;
  std::uint64_t next_id_ = 1;  // 0 is the wake-up descriptor's
  std::thread thread_;
};

}  // namespace quarnel::http
