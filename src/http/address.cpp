// Socket addresses as text: a literal IP and numeric port read from an address, and written from a
// socket address.
#include "http/internal/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include "base/host_port.h"

namespace quarnel::http {

// Reads a literal IP address and numeric port from text, and makes the same pair from a socket
// address the system filled in. No name is ever looked up: a host that is not an IPv4 or IPv6
// literal is an error. Text() joins the pair again.
std::string SocketAddress::Text() const { return base::JoinHostPort(ip, std::to_string(port)); }

base::Result<SocketAddress> ParseSocketAddress(std::string_view address) {
  QUARNEL_ASSIGN_OR_RETURN(base::HostPort split, base::SplitHostPort(address));
  const auto bad = [&](std::string_view why) {
    return base::Error("address " + std::string(address) + ": " + std::string(why));
  };
  const std::string& text = split.port;
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Three ways to fail: no number at all, characters left over as in "80x", and a number outside 0
  // to 65535. Port 0 is allowed.
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return bad("invalid port");
  }
  // Only the answer of inet_pton matters; the buffer is sized for IPv6 and so holds the shorter
  // IPv4 form too.
  in6_addr any;
  if (inet_pton(AF_INET, split.host.c_str(), &any) != 1 &&
      inet_pton(AF_INET6, split.host.c_str(), &any) != 1) {
    return bad("the host is not an IP address");
  }
  return SocketAddress{std::move(split.host), port};
}

SocketAddress FromSockaddr(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return SocketAddress{text, ntohs(in->sin_port)};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return SocketAddress{text, ntohs(in6->sin6_port)};
  }
  // Another family gives a default address and not an error.
  return SocketAddress{};
}

}  // namespace quarnel::http
