// All the interfaces' addresses in one list, and that list as text.
#include "netif/netif.h"

#include <arpa/inet.h>

#include "netif/ip.h"

namespace quarnel::netif {

base::Result<std::vector<IPNet>> InterfaceAddrs() {
  // An error of the list returns from here at once, before any address is gathered.
  QUARNEL_ASSIGN_OR_RETURN(std::vector<Interface> interfaces, Interfaces());
  std::vector<IPNet> addrs;
  for (Interface& iface : interfaces) {
    addrs.insert(addrs.end(), iface.addrs.begin(), iface.addrs.end());
  }
  return addrs;
}

std::vector<std::string> AddressTexts() {
  std::vector<std::string> out;
  base::Result<std::vector<IPNet>> addrs = InterfaceAddrs();
  // The error is dropped, so a caller cannot tell a failed listing from a PC without addresses.
  if (!addrs.Ok()) return out;
  for (const IPNet& net : *addrs) {
    if (const std::optional<IPv4> v4 = V4Of(net.ip)) {
      out.push_back(Dotted(*v4));
    } else if (net.ip.size() == 16) {
      // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminating zero.
      char text[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET6, net.ip.data(), text, sizeof text) != nullptr) out.push_back(text);
    }
  }
  return out;
}

}  // namespace quarnel::netif
