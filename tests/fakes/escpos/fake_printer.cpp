#include "fakes/escpos/fake_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quarnel::fakes {

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

FakePrinter::FakePrinter() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) die("fake printer: pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) die("fake printer: socket");
  // A small receive window, so that a printer that stops reading stalls its sender soon.
  int window = 16 * 1024;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("bind");
  // A deep backlog, so that a sender dialling job after job never waits for this fake.
  if (::listen(listen_fd_, 4096) != 0) die("fake printer: listen");
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

FakePrinter::~FakePrinter() { Close(); }

void FakePrinter::Answer(std::uint8_t n, Bytes reply) {
  std::lock_guard lock(mu_);
  answers_[n] = std::move(reply);
}

void FakePrinter::StopReading(bool on) {
  std::lock_guard lock(mu_);
  stop_reading_ = on;
}

void FakePrinter::ResetAfter(std::optional<std::size_t> n) {
  std::lock_guard lock(mu_);
  reset_after_ = n;
}

void FakePrinter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  ::close(wake_[1]);
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(wake_[0]);
}

void FakePrinter::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Every connection waiting, not one per wake-up.
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) break;
      std::lock_guard lock(mu_);
      conns_.push_back(Conn{});
      std::size_t index = conns_.size() - 1;
      threads_.emplace_back([this, index, fd] { serve(index, fd); });
    }
  }
}

void FakePrinter::serve(std::size_t index, int fd) {
  std::optional<std::size_t> limit;
  {
    std::lock_guard lock(mu_);
    limit = reset_after_;
  }
  std::size_t got = 0;
  int matched = 0;  // bytes of "DLE EOT" matched so far
  bool reset = false;
  for (;;) {
    bool paused;
    {
      std::lock_guard lock(mu_);
      paused = stop_reading_;
    }
    pollfd fds[2] = {{fd, static_cast<short>(paused ? 0 : POLLIN), 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, paused ? 10 : 50) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) break;
    if (paused || fds[0].revents == 0) continue;
    std::uint8_t buf[4096];
    std::size_t want = sizeof(buf);
    if (limit) want = std::min(want, *limit - got);
    ssize_t n = want == 0 ? 0 : ::read(fd, buf, want);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0 && want != 0) break;
    Bytes replies;
    {
      std::lock_guard lock(mu_);
      Bytes& rec = conns_[index].received;
      rec.insert(rec.end(), buf, buf + n);
      for (ssize_t i = 0; i < n; ++i) {
        std::uint8_t b = buf[i];
        if (matched == 2) {
          auto it = answers_.find(b);
          Bytes reply = it == answers_.end() ? Bytes{0x12} : it->second;
          replies.insert(replies.end(), reply.begin(), reply.end());
          matched = 0;
        } else if (b == 0x10) {
          matched = 1;
        } else {
          matched = (matched == 1 && b == 0x04) ? 2 : 0;
        }
      }
      cv_.notify_all();
    }
    got += static_cast<std::size_t>(n);
    if (!replies.empty()) ::send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
    if (limit && got >= *limit) {
      reset = true;
      break;
    }
  }
  if (reset) {
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  conns_[index].ended = true;
  cv_.notify_all();
}

std::size_t FakePrinter::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

FakePrinter::Bytes FakePrinter::Received(std::size_t connection) const {
  std::lock_guard lock(mu_);
  return connection < conns_.size() ? conns_[connection].received : Bytes{};
}

FakePrinter::Bytes FakePrinter::AllReceived() const {
  std::lock_guard lock(mu_);
  Bytes all;
  for (const Conn& c : conns_) all.insert(all.end(), c.received.begin(), c.received.end());
  return all;
}

bool FakePrinter::WaitEnded(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t ended = 0;
    for (const Conn& c : conns_) ended += c.ended ? 1 : 0;
    return ended >= n;
  });
}

bool FakePrinter::WaitReceived(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t total = 0;
    for (const Conn& c : conns_) total += c.received.size();
    return total >= n;
  });
}

}  // namespace quarnel::fakes
