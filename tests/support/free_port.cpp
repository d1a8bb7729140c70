#include "support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quarnel::testing {

namespace {

// A socket bound to a port the system chose on 127.0.0.1, and that port.
int bound(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("a free port on loopback");
    std::abort();
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int FreePort() { return FreePorts(1).front(); }

std::vector<int> FreePorts(int n) {
  // Every socket stays bound until all are chosen, so no port is chosen twice.
  std::vector<int> ports(n);
  std::vector<int> fds;
  for (int& port : ports) fds.push_back(bound(port));
  for (const int fd : fds) ::close(fd);
  return ports;
}

}  // namespace quarnel::testing
