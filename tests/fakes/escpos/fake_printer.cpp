/*
 * One background thread polls the listening socket, a wake-up pipe and the open connections,
 * records what arrives and answers status questions as it reads them. Tests work from other
 * threads: they change settings and read the records under mu_, and wait on cv_, which is notified
 * when bytes are recorded or a connection ends. The open sockets and their matching state belong
 * to the serving thread alone, while conns_ keeps an entry for each accepted connection, also
 * after it has ended.
 */
#include "fakes/escpos/fake_printer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

FakePrinter::FakePrinter(const std::string& ipv4) : ipv4_(ipv4) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) die("fake printer: pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) die("fake printer: socket");
  // Set on the listener, so that every connection starts with it (kReceiveBuffer).
  int window = kReceiveBuffer;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4_.c_str(), &addr.sin_addr) != 1) die("fake printer: address");
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("bind");
  // A deep backlog, so that a sender dialling job after job never waits for this fake.
  if (::listen(listen_fd_, 4096) != 0) die("fake printer: listen");
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the loop uses the descriptors set up above.
  thread_ = std::thread([this] { loop(); });
}

FakePrinter::~FakePrinter() { Close(); }

void FakePrinter::Answer(std::uint8_t n, Bytes reply) {
  std::lock_guard lock(mu_);
  answers_[n] = std::move(reply);
}

void FakePrinter::StopReading(bool on) {
  {
    std::lock_guard lock(mu_);
    stop_reading_ = on;
  }
  // Outside the lock, because `nudge` takes mu_ itself. The thread polls without a timeout and
  // would otherwise not notice the change until some other event.
  nudge();
}

void FakePrinter::ResetAfter(std::optional<std::size_t> n) {
  std::lock_guard lock(mu_);
  reset_after_ = n;
}

void FakePrinter::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before the pipe is closed: `nudge` checks it under the same lock, so it cannot write to
    // a descriptor that is closed or reused.
    closed_ = true;
  }
  ::close(wake_[1]);
  // The loop reads end-of-file from the pipe, ends the open connections and returns; only then are
  // the descriptors it polls closed.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
}

void FakePrinter::nudge() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  char b = 0;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
}

// One thread serves every connection, so a new connection is read at once rather than after a
// thread of its own has started.
void FakePrinter::loop() {
  std::vector<Open> open;
  std::vector<pollfd> fds;
  for (;;) {
    bool paused;
    {
      std::lock_guard lock(mu_);
      paused = stop_reading_;
    }
    // Slots 0 and 1 are fixed, so connection i sits at i + 2. Poll skips a negative descriptor,
    // which lets a paused connection keep its slot.
    fds.assign({{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    // A paused connection is left out altogether: not even its hang-up is looked at.
    for (const Open& c : open) fds.push_back({paused ? -1 : c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      char drained[64];
      if (::read(wake_[0], drained, sizeof(drained)) == 0) break;  // closed
    }
    // Backwards, so that erasing connection i leaves the lower ones, still to be served, in line
    // with their slots. New connections are accepted afterwards, as they have no slot in this
    // round.
    for (std::size_t i = open.size(); i-- > 0;) {
      if (fds[i + 2].revents != 0 && !serve(open[i])) open.erase(open.begin() + i);
    }
    if (fds[0].revents & POLLIN) accept(open);
  }
  for (Open& c : open) end(c, false);
}

void FakePrinter::accept(std::vector<Open>& open) {
  // Every connection waiting, not one per wake-up.
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    conns_.emplace_back().accepted = std::chrono::steady_clock::now();
    open.push_back(Open{fd, conns_.size() - 1, reset_after_});
  }
}

bool FakePrinter::serve(Open& c) {
  std::uint8_t buf[4096];
  std::size_t want = sizeof(buf);
  // Keeps the count from passing the limit: with a limit of 5000, a first read of 4096 bytes
  // leaves at most 904 for the next. With a limit of 0 nothing is read and the connection is reset
  // at its first event.
  if (c.limit) want = std::min(want, *c.limit - c.got);
  ssize_t n = want == 0 ? 0 : ::read(c.fd, buf, want);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0 && want != 0) {
    end(c, false);
    return false;
  }
  Bytes replies;
  {
    std::lock_guard lock(mu_);
    Bytes& rec = conns_[c.index].received;
    rec.insert(rec.end(), buf, buf + n);
    for (ssize_t i = 0; i < n; ++i) {
      std::uint8_t b = buf[i];
      // For 0x10 0x04 0x01, `matched` goes to 1, then 2, and the third byte looks up answers_[1].
      // The count lives in the connection, so a question split between two reads is still found.
      if (c.matched == 2) {
        auto it = answers_.find(b);
        Bytes reply = it == answers_.end() ? Bytes{0x12} : it->second;
        replies.insert(replies.end(), reply.begin(), reply.end());
        c.matched = 0;
      } else if (b == 0x10) {
        c.matched = 1;
      } else {
        c.matched = (c.matched == 1 && b == 0x04) ? 2 : 0;
      }
    }
    cv_.notify_all();
  }
  c.got += static_cast<std::size_t>(n);
  if (!replies.empty()) ::send(c.fd, replies.data(), replies.size(), MSG_NOSIGNAL);
  if (c.limit && c.got >= *c.limit) {
    end(c, true);
    return false;
  }
  return true;
}

void FakePrinter::end(Open& c, bool reset) {
  if (reset) {
    linger hard{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  }
  ::close(c.fd);
  std::lock_guard lock(mu_);
  // Marked after the close, so a waiter that sees it knows the socket is gone.
  conns_[c.index].ended = true;
  cv_.notify_all();
}

std::chrono::steady_clock::time_point FakePrinter::AcceptedAt(std::size_t connection) const {
  std::lock_guard lock(mu_);
  return connection < conns_.size() ? conns_[connection].accepted
                                    : std::chrono::steady_clock::time_point();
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

bool FakePrinter::Ended(std::size_t connection) const {
  std::lock_guard lock(mu_);
  return connection < conns_.size() && conns_[connection].ended;
}

bool FakePrinter::WaitEnded(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before the first wait too, so a count already reached returns true at
  // once; false means the timeout passed first.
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
