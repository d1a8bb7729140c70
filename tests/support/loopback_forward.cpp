/*
 * Relays TCP connections with one accepting thread and one thread per connection, all started from
 * a thread that has entered the namespace. `Start` waits until that thread listens or has failed;
 * each accepted socket then gets a carrier, which dials the target and copies bytes both ways.
 * Every poll also watches the read end of the stop pipe: nothing is written to it, and closing its
 * write end wakes all the threads, since the hang-up stays readable for each of them.
 */
#include "support/loopback_forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnel::testing {

struct LoopbackForward::State {
  std::string netns;
  sockaddr_in target{};
  int listen_fd = -1;
  int stop[2] = {-1, -1};  // closing the write end tells every thread to end
  std::thread acceptor;
  std::mutex mu;  // guards carriers
  std::vector<std::thread> carriers;
};

namespace {

// Whether the stop pipe's write end was closed.
bool stopped(const pollfd& p) { return (p.revents & (POLLHUP | POLLIN | POLLERR)) != 0; }

// Dials the target from this thread's namespace; -1 when it cannot be reached.
int dial(const LoopbackForward::State& s) {
  // Non-blocking, so that the wait for the connection happens in the poll below, where the stop
  // pipe can end it and 10 s is the limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&s.target), sizeof(s.target)) == 0) {
    return fd;
  }
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p[2] = {{fd, POLLOUT, 0}, {s.stop[0], POLLIN, 0}};
  int error = 0;
  socklen_t len = sizeof(error);
  // A refused connection makes the socket writable as well; only SO_ERROR tells it from one that
  // succeeded.
  if (::poll(p, 2, 10'000) <= 0 || stopped(p[1]) ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Carries one connection both ways until either end closes or fails, then closes both: what
// one end sends after the other has gone has nowhere to go.
void carry(const LoopbackForward::State& s, int down) {
  // When the dial fails the loop is skipped and `down` is closed, so the client sees its
  // connection end.
  const int up = dial(s);
  char buffer[16384];
  while (up >= 0) {
    pollfd p[3] = {{down, POLLIN, 0}, {up, POLLIN, 0}, {s.stop[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopped(p[2])) break;
    bool open = true;
    for (int side = 0; side < 2 && open; ++side) {
      if (p[side].revents == 0) continue;
      const ssize_t n = ::recv(p[side].fd, buffer, sizeof(buffer), 0);
      // 0 is the peer's end of stream; EAGAIN and EINTR only mean nothing was read this time, and
      // the send loop below is then skipped as `n` is negative.
      if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
        open = false;
        break;
      }
      const int to = side == 0 ? up : down;
      // A send may take only part: of 16384 bytes read, 10000 may go out first, and the next turn
      // sends the other 6384 from `buffer + sent`.
      for (ssize_t sent = 0; n > 0 && sent < n && open;) {
        const ssize_t m =
            ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
        if (m > 0) {
          sent += m;
        } else if (m < 0 && errno == EAGAIN) {
          // The receiver is full. Waiting here holds up the other direction too, but still ends
          // when the stop pipe closes.
          pollfd w[2] = {{to, POLLOUT, 0}, {s.stop[0], POLLIN, 0}};
          if (::poll(w, 2, -1) < 0 || stopped(w[1])) open = false;
        } else {
          open = false;
        }
      }
    }
    if (!open) break;
  }
  if (up >= 0) ::close(up);
  ::close(down);
}

// Carriers that have finished stay in the vector until the destructor joins them.
void acceptLoop(LoopbackForward::State& s) {
  while (true) {
    pollfd p[2] = {{s.listen_fd, POLLIN, 0}, {s.stop[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopped(p[1])) return;
    const int down = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (down < 0) continue;
    // A thread made here shares this thread's namespace, so its dial goes out from it.
    std::lock_guard lock(s.mu);
    s.carriers.emplace_back([&s, down] { carry(s, down); });
  }
}

}  // namespace

std::unique_ptr<LoopbackForward> LoopbackForward::Start(const std::string& netns,
                                                        const std::string& ipv4, int port) {
  auto state = std::make_shared<State>();
  state->netns = netns;
  state->target.sin_family = AF_INET;
  state->target.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4.c_str(), &state->target.sin_addr) != 1) return nullptr;
  if (::pipe2(state->stop, O_CLOEXEC) != 0) return nullptr;
  std::promise<bool> listening;
  State& s = *state;
  // `setns` moves only the calling thread, so the namespace is entered here and the caller of
  // `Start` stays in its own.
  state->acceptor = std::thread([&s, &listening] {
    const int ns = ::open(("/run/netns/" + s.netns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    if (entered) s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `sin_port` is still 0, which lets the system choose the port.
    const bool ok = s.listen_fd >= 0 &&
                    ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0 &&
                    ::listen(s.listen_fd, 128) == 0;
    listening.set_value(ok);
    if (ok) acceptLoop(s);
  });
  const bool ok = listening.get_future().get();
  // Wrapped even when listening failed: the destructor then joins the thread and closes the pipe,
  // where destroying a joinable std::thread would end the program.
  std::unique_ptr<LoopbackForward> forward(new LoopbackForward());
  forward->state_ = std::move(state);
  return ok ? std::move(forward) : nullptr;
}

// The order matters: the write end is closed first to wake the threads, and the descriptors they
// poll are closed only after all have been joined.
LoopbackForward::~LoopbackForward() {
  ::close(state_->stop[1]);
  state_->acceptor.join();
  // The acceptor has ended: nothing adds carriers any more.
  for (std::thread& t : state_->carriers) t.join();
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
  ::close(state_->stop[0]);
}

// Works from a thread outside the namespace, since a socket stays in the one it was made in; 0
// when the address cannot be read.
int LoopbackForward::Port() const {
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace quarnel::testing
