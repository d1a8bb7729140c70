// The hang-up watcher: one epoll thread that ends a connection's context when its peer closes or
// resets its side.
#include "http/internal/hangup.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/sys_error.h"

namespace quarnel::http {

namespace {
constexpr std::uint64_t kWakeId = 0;
}  // namespace

base::Result<std::unique_ptr<HangupWatcher>> HangupWatcher::Start() {
  QUARNEL_ASSIGN_OR_RETURN(base::WakeFd wake, base::WakeFd::Open());
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return base::SysError("epoll_create1", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake.Fd(), &ev);
  return std::unique_ptr<HangupWatcher>(new HangupWatcher(epoll_fd, std::move(wake)));
}

HangupWatcher::HangupWatcher(int epoll_fd, base::WakeFd wake)
    : epoll_fd_(epoll_fd), wake_(std::move(wake)), thread_([this] { run(); }) {}

HangupWatcher::~HangupWatcher() {
  wake_.Signal();
  thread_.join();
  ::close(epoll_fd_);
}

std::uint64_t HangupWatcher::Watch(int fd, base::Context ctx) {
  std::uint64_t id;
  {
    base::MutexLock lock(mu_);
    id = next_id_++;
    watched_.emplace(id, std::move(ctx));
  }
  // Only the peer's end is watched (not readable data): the handler reads its own body.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void HangupWatcher::Forget(std::uint64_t id, int fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  base::MutexLock lock(mu_);
  watched_.erase(id);
}

void HangupWatcher::run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kWakeId) return;
      std::optional<base::Context> gone;
      {
        // An id already forgotten is skipped: its socket may be closed and its number reused.
        base::MutexLock lock(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        gone = std::move(it->second);
        watched_.erase(it);
      }
      gone->Cancel();
    }
  }
}

}  // namespace quarnel::http
