#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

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
    if (ctx.Done()) return ctx.Err().Err();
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
    base::CancelCallback cut = ctx.OnCancel([c = conn.get()] { c->SetDeadline(base::Clock::now()); });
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
    if (ctx.Done()) return ctx.Err().Err();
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
  for (;;) {
    std::int64_t due = deadline_ns_.load();
    std::int64_t left_ms = -1;
    if (due != 0) {
      std::int64_t left = due - nanosOf(base::Clock::now());
      if (left <= 0) return ErrIOTimeout;
      left_ms = (left + 999'999) / 1'000'000;
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left_ms, 1 << 30)));
    if (rc < 0 && errno != EINTR) return base::Error(fmt::format("poll: {}", reason(errno)));
    if (rc > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t drained;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &drained, sizeof(drained));
    }
    if (rc > 0 && fds[0].revents != 0) return base::OkStatus();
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

base::Status NetConn::Close() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Error(fmt::format("close: {}", reason(errno)));
  return base::OkStatus();
}

}  // namespace quarnel::printers
