#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace quarnel::testing {

namespace {

// Ports are taken below the range the system hands out for outgoing connections and for
// bind(0): a port of that range that was free a moment ago may be any connection's by the time
// a test's program listens on it, and tests run many programs at once.
constexpr int kLowest = 20000;

// The first port of the system's own range (32768 when it cannot be read).
int systemRangeStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low) || low <= kLowest + 1000) low = 32768;
  return low;
}

// A socket bound to `port` on every IPv4 address, as the bridge's listeners bind; -1 when the
// port is taken.
int bindAll(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("a free port");
    std::abort();
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int FreePort() { return FreePorts(1).front(); }

std::vector<int> FreePorts(int n) {
  static const int end = systemRangeStart();
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> port_of(kLowest, end - 1);
  // Every socket stays bound until all are chosen, so no port is chosen twice.
  std::vector<int> ports;
  std::vector<int> fds;
  for (int tries = 0; static_cast<int>(ports.size()) < n; ++tries) {
    if (tries == 10000) {
      std::fprintf(stderr, "no free port between %d and %d\n", kLowest, end - 1);
      std::abort();
    }
    const int port = port_of(pick);
    const int fd = bindAll(port);
    if (fd < 0) continue;
    ports.push_back(port);
    fds.push_back(fd);
  }
  for (const int fd : fds) ::close(fd);
  return ports;
}

}  // namespace quarnel::testing
