// The addresses the node talks to: a private IPv4 address checked, and the broadcast addresses of
// this PC's private networks.
#include "peers/internal/addresses.h"

#include <algorithm>
#include <bit>

namespace quarnel::peers {

namespace {

constexpr std::size_t kMaxBroadcasts = 8;

// The prefix length of a mask of leading ones; none for any other mask.
std::optional<int> prefixOf(const netif::IPv4& mask) {
  // The first octet goes into the highest bits, so counting leading ones starts at the network
  // end.
  const std::uint32_t m = (std::uint32_t{mask[0]} << 24) | (std::uint32_t{mask[1]} << 16) |
                          (std::uint32_t{mask[2]} << 8) | mask[3];
  const int ones = std::countl_one(m);
  if (ones < 32 && (m << ones) != 0) return std::nullopt;
  return ones;
}

}  // namespace

std::optional<netif::IPv4> addressOK(std::string_view address) {
  const std::optional<netif::IP> ip = netif::ParseIP(address);
  if (!ip) return std::nullopt;
  const std::optional<netif::IPv4> v4 = netif::V4Of(*ip);
  if (!v4 || !netif::IsPrivate4(*v4)) return std::nullopt;
  return v4;
}

std::vector<netif::IPv4> subnetBroadcasts(const std::vector<netif::Interface>& interfaces) {
  std::vector<netif::IPv4> out;
  for (const netif::Interface& iface : interfaces) {
    const std::uint32_t f = iface.flags;
    if (!(f & netif::kFlagUp) || !(f & netif::kFlagBroadcast) || (f & netif::kFlagLoopback) ||
        (f & netif::kFlagPointToPoint)) {
      continue;
    }
    for (const netif::IPNet& net : iface.addrs) {
      const std::optional<netif::IPv4> ip = netif::V4Of(net.ip);
      if (!ip || net.mask.size() != 4 || !netif::IsPrivate4(*ip)) continue;
      const netif::IPv4 mask{net.mask[0], net.mask[1], net.mask[2], net.mask[3]};
      const std::optional<int> prefix = prefixOf(mask);
      if (!prefix || *prefix < 8 || *prefix > 30) continue;
      netif::IPv4 broadcast{};
      for (int i = 0; i < 4; ++i) {
        broadcast[i] = static_cast<std::uint8_t>((*ip)[i] | static_cast<std::uint8_t>(~mask[i]));
      }
      // Two interfaces on one network yield the same address, which is kept once.
      if (std::find(out.begin(), out.end(), broadcast) != out.end()) continue;
      out.push_back(broadcast);
      // Networks past the eighth distinct address are left out, in the order of the interfaces.
      if (out.size() == kMaxBroadcasts) return out;
    }
  }
  return out;
}

std::vector<netif::IPv4> subnetBroadcasts() {
  auto interfaces = netif::Interfaces();
  // A failed listing looks the same to the caller as a PC without private networks.
  if (!interfaces.Ok()) return {};
  return subnetBroadcasts(*interfaces);
}

}  // namespace quarnel::peers
