// Which addresses the node talks to: private IPv4 only (an IPv4-mapped IPv6 address counts as
// its IPv4 address), and the broadcast addresses of this PC's private networks. Pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "netif/ip.h"
#include "netif/netif.h"

namespace quarnel::peers {

// The address as IPv4 when it is 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16; else none.
std::optional<netif::IPv4> addressOK(std::string_view address);

// The broadcast address of each private IPv4 network with a prefix of 8 to 30 bits on an
// interface that is up, can broadcast and is neither loopback nor point-to-point; distinct, in
// interface order, at most 8.
std::vector<netif::IPv4> subnetBroadcasts(const std::vector<netif::Interface>& interfaces);
// The same for this PC's interfaces; none when they cannot be listed.
std::vector<netif::IPv4> subnetBroadcasts();

}  // namespace quarnel::peers
