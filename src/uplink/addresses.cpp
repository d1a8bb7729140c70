// This PC's IPv4 addresses from its interfaces, IPv4-mapped ones included, as the heartbeat reports
// them.
#include "uplink/addresses.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace quarnel::uplink {
namespace {

// The four bytes of an IPv4 address, also from the form ::ffff:a.b.c.d.
std::optional<std::array<std::uint8_t, 4>> ipv4(const std::vector<std::uint8_t>& ip) {
  if (ip.size() == 4) {
    return std::array<std::uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  }
  if (ip.size() == 16 && std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
      ip[10] == 0xff && ip[11] == 0xff) {
    return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> localIPv4(const std::vector<netif::IPNet>& addrs) {
  std::vector<std::string> out;
  for (const auto& addr : addrs) {
    const auto v4 = ipv4(addr.ip);
    if (!v4 || (*v4)[0] == 127 || ((*v4)[0] == 169 && (*v4)[1] == 254)) {
      continue;
    }
    out.push_back(fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]));
  }
  return out;
}

std::vector<std::string> LocalAddresses() {
  auto addrs = netif::InterfaceAddrs();
  if (!addrs.Ok()) {
    return {};
  }
  return localIPv4(*addrs);
}

}  // namespace quarnel::uplink
