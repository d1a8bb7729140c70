// The interface list through getifaddrs. It gives one entry per link (AF_PACKET) and one per
// address, all from one snapshot, so an interface's addresses cannot fail on their own here:
// an interface without addresses is listed with none.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>

#include "base/sys_error.h"
#include "netif/netif.h"

namespace quarnel::netif {
namespace {

std::uint32_t mapFlags(unsigned int platform) {
  struct Bit {
    unsigned int platform;
    std::uint32_t ours;
  };
  static constexpr Bit kBits[] = {
      {IFF_UP, kFlagUp},
      {IFF_BROADCAST, kFlagBroadcast},
      {IFF_LOOPBACK, kFlagLoopback},
      {IFF_POINTOPOINT, kFlagPointToPoint},
      {IFF_MULTICAST, kFlagMulticast},
      {IFF_RUNNING, kFlagRunning},
  };
  std::uint32_t flags = 0;
  for (const Bit& bit : kBits) {
    if ((platform & bit.platform) != 0) flags |= bit.ours;
  }
  return flags;
}

std::vector<std::uint8_t> bytesOf(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return std::vector<std::uint8_t>(b, b + n);
}

// The address and mask of an IPv4 or IPv6 entry; false for any other kind.
bool ipNetOf(const ifaddrs& entry, IPNet* out) {
  if (entry.ifa_addr == nullptr) return false;
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto* addr = reinterpret_cast<const sockaddr_in*>(entry.ifa_addr);
    out->ip = bytesOf(&addr->sin_addr, 4);
    out->mask.assign(4, 0);
    if (entry.ifa_netmask != nullptr) {
      out->mask = bytesOf(&reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr, 4);
    }
    return true;
  }
  if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto* addr = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    out->ip = bytesOf(&addr->sin6_addr, 16);
    out->mask.assign(16, 0);
    if (entry.ifa_netmask != nullptr) {
      out->mask = bytesOf(&reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr, 16);
    }
    return true;
  }
  return false;
}

// The link's index. An IPv4 address with a label ("eth0:1") belongs to the link before the ':'.
int indexOf(const char* name) {
  std::string link(name);
  if (auto colon = link.find(':'); colon != std::string::npos) link.resize(colon);
  return static_cast<int>(if_nametoindex(link.c_str()));
}

}  // namespace

base::Result<std::vector<Interface>> Interfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    return base::SysError("getifaddrs", errno);
  }
  std::vector<Interface> interfaces;
  for (const ifaddrs* entry = head; entry != nullptr; entry = entry->ifa_next) {
    int index = indexOf(entry->ifa_name);
    if (index == 0) continue;  // the link went away while we listed it
    Interface* iface = nullptr;
    for (Interface& known : interfaces) {
      if (known.index == index) iface = &known;
    }
    if (iface == nullptr) {
      iface = &interfaces.emplace_back();
      iface->index = index;
      iface->flags = mapFlags(entry->ifa_flags);
    }
    IPNet net;
    if (ipNetOf(*entry, &net)) iface->addrs.push_back(std::move(net));
  }
  freeifaddrs(head);
  return interfaces;
}

}  // namespace quarnel::netif
