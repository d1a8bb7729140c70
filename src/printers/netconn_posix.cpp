// The network transport's TCP connection on Linux: the name lookup abandoned at the deadline, the
// dial, writes and reads under a deadline another thread may move, and the wait until the printer
// acknowledged every byte.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/abandonable.h"
#include "base/host_port.h"
#include "base/sys_error.h"
#include "printers/internal/netconn.h"

namespace quarnel::printers {

namespace {

using base::ErrIOTimeout;

std::int64_t nanosOf(base::SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What a name lookup found: getaddrinfo's code and the addresses.
struct Lookup {
  int code = 0;
  std::vector<sockaddr_storage> addrs;
};

Lookup runLookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  Lookup out;
  out.code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  for (addrinfo* ai = list; out.code == 0 && ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.addrs.push_back(ss);
  }
  if (list != nullptr) ::freeaddrinfo(list);
  return out;
}

base::Error lookupError(const std::string& host, int code) {
  return base::Error(fmt::format("lookup {}: {}", host, ::gai_strerror(code)));
}

// The addresses of host:port. A literal address resolves at once; a name is looked up on a task
// of its own that this call abandons at the deadline or the end of `ctx` (the lookup then owns
// what it touches and ends by itself).
base::Result<std::vector<sockaddr_storage>> resolve(const base::Context& ctx,
                                                    const std::string& host,
                                                    const std::string& port,
                                                    base::SteadyTime deadline) {
  Lookup numeric = runLookup(host, port, AI_NUMERICHOST | AI_NUMERICSERV);
  if (numeric.code == 0) return numeric.addrs;
  std::optional<Lookup> lookup = base::RunAbandonable<Lookup>(
      ctx, deadline, [host, port] { return runLookup(host, port, AI_ADDRCONFIG); });
  if (!lookup) {
    if (ctx.Done()) return ctx.Cause();
    return base::Wrap(ErrIOTimeout, fmt::format("lookup {}", host));
  }
  if (lookup->code != 0) return lookupError(host, lookup->code);
  if (lookup->addrs.empty()) return base::Error(fmt::format("lookup {}: no such host", host));
  return lookup->addrs;
}

}  // namespace

base::Result<std::unique_ptr<NetConn>> NetConn::Dial(const base::Context& ctx,
                                                     std::string_view addr,
                                                     base::SteadyTime deadline) {
  QUARNEL_ASSIGN_OR_RETURN(base::HostPort split, base::SplitHostPort(addr));
  QUARNEL_ASSIGN_OR_RETURN(auto addrs, resolve(ctx, split.host, split.port, deadline));
  base::Error last = ErrIOTimeout;
  for (const sockaddr_storage& ss : addrs) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = base::SysError("socket", errno);
      continue;
    }
    auto wake = base::WakeFd::Open();
    if (!wake.Ok()) {
      ::close(fd);
      return wake.Err();
    }
    std::unique_ptr<NetConn> conn(new NetConn(fd, std::move(wake).Value()));
    conn->SetDeadline(deadline);
    base::CancelCallback cut =
        ctx.OnCancel([c = conn.get()] { c->SetDeadline(base::SteadyClock::now()); });
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
    base::Status st;
    if (rc != 0 && errno != EINPROGRESS) {
      st = base::SysError(fmt::format("connect {}", addr), errno);
    } else if (rc != 0) {
      st = conn->await(POLLOUT);
      int err = 0;
      socklen_t err_len = sizeof(err);
      if (st.Ok() && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err != 0) {
        st = base::SysError(fmt::format("connect {}", addr), err);
      }
    }
    if (st.Ok()) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return conn;
    }
    if (ctx.Done()) return ctx.Cause();
    last = st.Err();
    if (base::SteadyClock::now() >= deadline) break;
  }
  return last;
}

NetConn::~NetConn() {
  if (fd_ >= 0) ::close(fd_);
}

void NetConn::SetDeadline(base::SteadyTime deadline) {
  deadline_ns_.store(nanosOf(deadline));
  wake_.Signal();
}

base::Status NetConn::await(short events) {
  // Without an end of its own the wait gives back only once `fd_` is ready.
  return awaitUntil(events, 0).AsStatus();
}

base::Result<short> NetConn::awaitUntil(short events, std::int64_t until_ns) {
  for (;;) {
    std::int64_t now = nanosOf(base::SteadyClock::now());
    std::int64_t due = deadline_ns_.load();
    if (due != 0 && due <= now) return ErrIOTimeout;
    if (until_ns != 0 && until_ns <= now) return short{0};
    std::int64_t end = until_ns != 0 && (due == 0 || until_ns < due) ? until_ns : due;
    std::int64_t left_ms = end == 0 ? -1 : (end - now + 999'999) / 1'000'000;
    pollfd fds[2] = {{fd_, events, 0}, {wake_.Fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left_ms, 1 << 30)));
    if (rc < 0 && errno != EINTR) return base::SysError("poll", errno);
    if (rc > 0 && (fds[1].revents & POLLIN)) wake_.Drain();
    if (rc > 0 && fds[0].revents != 0) return fds[0].revents;
  }
}

base::Status NetConn::Write(const std::uint8_t* data, std::size_t size, std::size_t& written) {
  written = 0;
  while (written < size) {
    ssize_t n = ::send(fd_, data + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::SysError("write", errno);
    }
    QUARNEL_RETURN_IF_ERROR(await(POLLOUT));
  }
  return base::OkStatus();
}

base::Result<std::uint8_t> NetConn::ReadByte() {
  for (;;) {
    std::uint8_t b;
    ssize_t n = ::recv(fd_, &b, 1, MSG_DONTWAIT);
    if (n == 1) return b;
    if (n == 0) return base::Error("read: the printer closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::SysError("read", errno);
    }
    QUARNEL_RETURN_IF_ERROR(await(POLLIN));
  }
}

std::size_t NetConn::Unacked() const {
  int queued = 0;
  // Unknown counts as acknowledged: a job then rather counts as stopped part-way than as not
  // sent, so it is not printed twice.
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

base::Result<bool> NetConn::discard() {
  // One read per call, so that a peer that never stops sending cannot hold the caller past
  // its deadline.
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return base::SysError("read", errno);
  }
}

base::Status NetConn::AwaitAcked() {
  // Nothing signals the peer's acknowledgements, so the queue is looked at again after a pause
  // that grows from 1 ms to 50 ms; what the peer sends or a reset wakes the wait at once.
  std::int64_t pause_ms = 1;
  bool peer_open = true;
  std::optional<base::Error> broken;
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) {
      return base::SysError("unacknowledged bytes", errno);
    }
    if (queued == 0) return base::OkStatus();
    if (broken) return *broken;
    std::int64_t until = nanosOf(base::SteadyClock::now()) + pause_ms * 1'000'000;
    QUARNEL_ASSIGN_OR_RETURN(short ready, awaitUntil(peer_open ? POLLIN : 0, until));
    if (ready == 0) pause_ms = std::min<std::int64_t>(pause_ms * 2, 50);
    if ((ready & POLLIN) && peer_open) {
      auto open = discard();
      if (open.Ok())
        peer_open = *open;
      else
        broken = open.Err();
    }
    if (!broken && (ready & (POLLERR | POLLHUP))) {
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      broken = err != 0 ? base::SysError("read", err)
                        : base::Error("read: the printer closed the connection");
    }
  }
}

void NetConn::Finish(base::SteadyTime until) {
  if (::shutdown(fd_, SHUT_WR) != 0) return;
  for (;;) {
    auto ready = awaitUntil(POLLIN, nanosOf(until));
    if (!ready.Ok() || *ready == 0) return;
    auto open = discard();
    if (!open.Ok() || !*open || (*ready & (POLLERR | POLLHUP))) return;
  }
}

base::Status NetConn::Close() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::SysError("close", errno);
  return base::OkStatus();
}

}  // namespace quarnel::printers
