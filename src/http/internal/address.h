// Socket addresses as text, for the server core: a literal IP and a numeric port,
// "127.0.0.1:47610", "[::1]:47611". The text is split by base::SplitHostPort; this adds what a
// socket needs of the two parts. Pure functions, safe from any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::http {

struct SocketAddress {
  std::string ip;  // without brackets: "127.0.0.1", "::1"
  int port = 0;

  // "ip:port", an IPv6 address in brackets.
  std::string Text() const;
  bool operator==(const SocketAddress&) const = default;
};

// Splits `address` as base::SplitHostPort does (and fails with its errors); the host must then
// be a literal IP address ("address <address>: the host is not an IP address") and the port a
// decimal number from 0 to 65535 ("address <address>: invalid port").
base::Result<SocketAddress> ParseSocketAddress(std::string_view address);

// The address and port of an IPv4 or IPv6 socket address (an IPv4-mapped IPv6 address kept as
// it is); empty for any other family.
SocketAddress FromSockaddr(const sockaddr* addr);

}  // namespace quarnel::http
