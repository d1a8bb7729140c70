#include "control/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quarnel::control {
namespace {

base::Error addrError(std::string_view address, const char* why) {
  return base::Error("address " + std::string(address) + ": " + why);
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addrError(address, "missing port in address");
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return addrError(address, "missing ']' in address");
    if (end + 1 == address.size()) return addrError(address, "missing port in address");
    if (end + 1 != colon) {
      return addrError(address, address[end + 1] == ':' ? "too many colons in address"
                                                        : "missing port in address");
    }
    hp.host = std::string(address.substr(1, end - 1));
    if (hp.host.find('[') != std::string::npos || address.find(']', end + 1) != std::string::npos ||
        address.find('[', 1) != std::string_view::npos) {
      return addrError(address, "unexpected '[' or ']' in address");
    }
  } else {
    hp.host = std::string(address.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) {
      return addrError(address, "too many colons in address");
    }
    if (address.find_first_of("[]") != std::string_view::npos) {
      return addrError(address, "unexpected '[' or ']' in address");
    }
  }
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace quarnel::control
