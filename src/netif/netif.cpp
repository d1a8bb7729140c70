#include "netif/netif.h"

namespace quarnel::netif {

base::Result<std::vector<IPNet>> InterfaceAddrs() {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<Interface> interfaces, Interfaces());
  std::vector<IPNet> addrs;
  for (Interface& iface : interfaces) {
    addrs.insert(addrs.end(), iface.addrs.begin(), iface.addrs.end());
  }
  return addrs;
}

}  // namespace quarnel::netif
