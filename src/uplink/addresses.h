// This PC's IPv4 addresses as the heartbeat reports them.
#pragma once

#include <string>
#include <vector>

#include "netif/netif.h"

namespace quarnel::uplink {

// This PC's IPv4 addresses in dotted decimal, in the network helper's order, leaving out
// loopback (127.0.0.0/8) and link-local (169.254.0.0/16) ones; an IPv4 address in its 16-byte
// mapped form counts as IPv4. Empty when the helper fails. Any thread may call it.
std::vector<std::string> LocalAddresses();

// The same choice made from a given list of addresses.
std::vector<std::string> localIPv4(const std::vector<netif::IPNet>& addrs);

}  // namespace quarnel::uplink
