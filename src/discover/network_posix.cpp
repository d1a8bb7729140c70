// The sweep's contact with the system: the outward address, connections to port 9100 and the
// resolution of driven printers' host names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/abandonable.h"
#include "base/host_port.h"
#include "discover/internal/sweep.h"

namespace quarnel::discover {
namespace {

// A descriptor closed when it goes.
struct Fd {
  // Negative when socket() failed; the destructor then has nothing to close. Copying is deleted
  // because two owners would close the same number twice, the second time perhaps after the system
  // had given it to another file.
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// How often a connection attempt looks at its cancellation signal.
constexpr auto kLookEvery = std::chrono::milliseconds(20);

}  // namespace

std::optional<IPv4> outward() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);  // reserved for documentation
  // Connecting a datagram socket sends nothing: the system only picks a route and an address.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The connect above bound the socket to the local address of the chosen route, and this reads it
  // back.
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.sin_family != AF_INET || local.sin_addr.s_addr == 0) return std::nullopt;
  return ntohl(local.sin_addr.s_addr);
}

bool dialTCP(const base::Context& ctx, const std::string& address) {
  auto hp = base::SplitHostPort(address);
  if (!hp.Ok()) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Takes literal IPv4 addresses only; a host name fails here and is not looked up.
  if (::inet_pton(AF_INET, hp->host.c_str(), &to.sin_addr) != 1) return false;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hp->port.c_str())));
  // Non-blocking, so that connect returns at once with EINPROGRESS and the loop below can watch
  // `ctx` while the handshake runs.
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) return false;
  while (!ctx.Done()) {
    auto wait = kLookEvery;
    if (auto deadline = ctx.Deadline()) {
      // The cast drops fractions, so 7.6 ms left becomes 7, and the added millisecond makes it 8.
      // Without it the last fraction of a millisecond would be spent in polls of 0 ms, spinning
      // until the deadline.
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                *deadline - base::SteadyClock::now()) +
                                std::chrono::milliseconds(1));
    }
    pollfd p{s.fd, POLLOUT, 0};
    // A deadline that passed since the Done() check can make the wait negative, which poll would
    // take as no time limit at all; it is raised to 0.
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(wait.count(), 0)));
    if (n < 0 && errno != EINTR) return false;
    // A timed-out slice and an interrupting signal both go back to the Done() check.
    if (n <= 0) continue;
    // A socket turns writable when the attempt ends, refused or opened. SO_ERROR tells which: 0
    // for an open connection, ECONNREFUSED for a closed port.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err == 0;
  }
  return false;
}

std::vector<std::string> resolveHost(const base::Context& ctx, const std::string& host) {
  using Texts = std::vector<std::string>;
  // A context without a deadline gets kResolveLimit from now, so the wait is bounded either way.
  const base::SteadyTime deadline =
      ctx.Deadline().value_or(base::SteadyClock::now() + kResolveLimit);
  // The lookup cannot be cut short, so it runs on a task the deadline abandons.
  std::optional<Texts> found = base::RunAbandonable<Texts>(ctx, deadline, [host] {
    // This body may still be running after resolveHost has returned, so it works on its own copy
    // of `host` and on locals, and touches nothing of the caller's.
    addrinfo hints{};
    // Both families are asked for, so the texts may be IPv4 or IPv6; `text` is sized for the
    // longer one.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Texts out;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* addr =
          ai->ai_family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      if (::inet_ntop(ai->ai_family, addr, text, sizeof text) != nullptr) out.push_back(text);
    }
    ::freeaddrinfo(list);
    return out;
  });
  // An abandoned lookup looks the same as a name that does not resolve: no addresses.
  return found.value_or(Texts{});
}

Answer networkPrinters(const base::Context& ctx, const std::vector<std::string>& driven) {
  const std::optional<IPv4> out = outward();
  if (!out) return {};  // the own network is unknown
  base::Result<std::vector<netif::Interface>> interfaces = netif::Interfaces();
  // Unlike a missing route, which gives an empty answer without an error, a failed interface
  // listing is reported.
  if (!interfaces.Ok()) return {{}, interfaces.Err()};
  std::vector<Prefix> prefixes;
  // When no interface carries the outward address, `prefixes` stays empty and is passed on like
  // that.
  if (auto own = ownPrefix(out, *interfaces)) prefixes.push_back(std::move(*own));
  return {sweepNeighbours(ctx, prefixes, driven, dialTCP, resolveHost), base::OkStatus()};
}

}  // namespace quarnel::discover
