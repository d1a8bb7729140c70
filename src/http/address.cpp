#include "http/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace quarnel::http {

std::string JoinHostPort(std::string_view host, int port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out = v6 ? "[" + std::string(host) + "]" : std::string(host);
  return out + ":" + std::to_string(port);
}

base::Result<HostPort> SplitHostPort(std::string_view address) {
  const auto bad = [&](std::string_view why) {
    return base::Error("address " + std::string(address) + ": " + std::string(why));
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  int port = -1;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535) {
    return bad("invalid port");
  }
  in6_addr any;
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), &any) != 1 && inet_pton(AF_INET6, h.c_str(), &any) != 1) {
    return bad("the host is not an IP address");
  }
  return HostPort{h, port};
}

HostPort FromSockaddr(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return HostPort{text, ntohs(in->sin_port)};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return HostPort{text, ntohs(in6->sin6_port)};
  }
  return HostPort{};
}

}  // namespace quarnel::http
