#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "printers/netconn.h"

namespace quarnel::printers {

const base::Error ErrIOTimeout("i/o timeout");

namespace {

// The system's reason in lower case, as error texts are written.
std::string reason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::int64_t nanosOf(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Lookup {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;  // guarded by mu
  int code = 0;
  std::vector<sockaddr_storage> addrs;
};

void runLookup(const std::string& host, const std::string& port, int flags, Lookup& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  std::vector<sockaddr_storage> addrs;
  for (addrinfo* ai = list; code == 0 && ai != nullptr; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    addrs.push_back(ss);
  }
  if (list != nullptr) ::freeaddrinfo(list);
  std::lock_guard lock(out.mu);
  out.code = code;
  out.addrs = std::move(addrs);
  out.done = true;
  out.cv.notify_all();
}

base::Error lookupError(const std::string& host, int code) {
  return base::Error(fmt::format("lookup {}: {}", host, ::gai_strerror(code)));
}

// The addresses of host:port. A literal address resolves at once; a name is looked up on a task
// of its own that this call abandons at the deadline or the end of `ctx` (the task then owns
// what it touches and ends by itself).
base::Result<std::vector<sockaddr_storage>> resolve(const base::Context& ctx,
                                                    const std::string& host,
                                                    const std::string& port,
                                                    base::TimePoint deadline) {
  Lookup numeric;
  runLookup(host, port, AI_NUMERICHOST | AI_NUMERICSERV, numeric);
  if (numeric.code == 0) return numeric.addrs;
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] { runLookup(host, port, AI_ADDRCONFIG, *lookup); }).detach();
  std::unique_lock lock(lookup->mu);
  if (!ctx.WaitUntil(lock, lookup->cv, deadline, [&] { return lookup->done; })) {
    if (ctx.Done()) return ctx.Cause();
    return base::Wrap(ErrIOTimeout, fmt::format("lookup {}", host));
  }
  if (lookup->code != 0) return lookupError(host, lookup->code);
  if (lookup->addrs.empty()) return base::Error(fmt::format("lookup {}: no such host", host));
  return lookup->addrs;
}

}  // namespace

bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  std::size_t colon;
  if (!addr.empty() && addr[0] == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    host = std::string(addr.substr(1, close - 1));
    colon = close + 1;
    if (host.find_first_of("[]") != std::string::npos) return false;
  } else {
    colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    if (host.find_first_of(":[]") != std::string::npos) return false;
  }
  port = std::string(addr.substr(colon + 1));
  return port.find_first_of("[]") == std::string::npos;
}

base::Result<std::unique_ptr<NetConn>> NetConn::Dial(const base::Context& ctx,
                                                     std::string_view addr,
                                                     base::TimePoint deadline) {
  std::string host, port;
  if (!splitHostPort(addr, host, port)) {
    return base::Error(fmt::format("address {}: missing port or too many colons", addr));
  }
  QUARNEL_ASSIGN_OR_RETURN(auto addrs, resolve(ctx, host, port, deadline));
  base::Error last = ErrIOTimeout;
  for (const sockaddr_storage& ss : addrs) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = base::Error(fmt::format("socket: {}", reason(errno)));
      continue;
    }
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      ::close(fd);
      return base::Error(fmt::format("eventfd: {}", reason(errno)));
    }
    std::unique_ptr<NetConn> conn(new NetConn(fd, wake));
    conn->SetDeadline(deadline);
    base::CancelCallback cut =
        ctx.OnCancel([c = conn.get()] { c->SetDeadline(base::Clock::now()); });
    socklen_t len = ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len);
    base::Status st;
    if (rc != 0 && errno != EINPROGRESS) {
      st = base::Error(fmt::format("connect {}: {}", addr, reason(errno)));
    } else if (rc != 0) {
      st = conn->await(POLLOUT);
      int err = 0;
      socklen_t err_len = sizeof(err);
      if (st.Ok() && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err != 0) {
        st = base::Error(fmt::format("connect {}: {}", addr, reason(err)));
      }
    }
    if (st.Ok()) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return conn;
    }
    if (ctx.Done()) return ctx.Cause();
    last = st.Err();
    if (base::Clock::now() >= deadline) break;
  }
  return last;
}

NetConn::~NetConn() {
  if (fd_ >= 0) ::close(fd_);
  ::close(wake_fd_);
}

void NetConn::SetDeadline(base::TimePoint deadline) {
  deadline_ns_.store(nanosOf(deadline));
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
}

base::Status NetConn::await(short events) {
  // Without an end of its own the wait gives back only once `fd_` is ready.
  return awaitUntil(events, 0).AsStatus();
}

base::Result<short> NetConn::awaitUntil(short events, std::int64_t until_ns) {
  for (;;) {
    std::int64_t now = nanosOf(base::Clock::now());
    std::int64_t due = deadline_ns_.load();
    if (due != 0 && due <= now) return ErrIOTimeout;
    if (until_ns != 0 && until_ns <= now) return short{0};
    std::int64_t end = until_ns != 0 && (due == 0 || until_ns < due) ? until_ns : due;
    std::int64_t left_ms = end == 0 ? -1 : (end - now + 999'999) / 1'000'000;
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left_ms, 1 << 30)));
    if (rc < 0 && errno != EINTR) return base::Error(fmt::format("poll: {}", reason(errno)));
    if (rc > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &drained, sizeof(drained));
    }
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
      return base::Error(fmt::format("write: {}", reason(errno)));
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
      return base::Error(fmt::format("read: {}", reason(errno)));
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
    return base::Error(fmt::format("read: {}", reason(errno)));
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
      return base::Error(fmt::format("unacknowledged bytes: {}", reason(errno)));
    }
    if (queued == 0) return base::OkStatus();
    if (broken) return *broken;
    std::int64_t until = nanosOf(base::Clock::now()) + pause_ms * 1'000'000;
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
      broken = base::Error(err != 0 ? fmt::format("read: {}", reason(err))
                                    : std::string("read: the printer closed the connection"));
    }
  }
}

void NetConn::Finish(base::TimePoint until) {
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
  if (::close(fd) != 0) return base::Error(fmt::format("close: {}", reason(errno)));
  return base::OkStatus();
}

}  // namespace quarnel::printers
