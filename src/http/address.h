// Socket addresses as text, for the server core: "127.0.0.1:47610", "[::1]:47611".
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::http {

struct HostPort {
  std::string host;  // without brackets: "127.0.0.1", "::1"
  int port = 0;
};

// "host:port", IPv6 hosts in brackets.
std::string JoinHostPort(std::string_view host, int port);
// The inverse; the host must be a literal IP address and the port 0 to 65535.
base::Result<HostPort> SplitHostPort(std::string_view address);
// The host and port of a socket address (IPv4-mapped IPv6 kept as it is).
HostPort FromSockaddr(const sockaddr* addr);

}  // namespace quarnel::http
