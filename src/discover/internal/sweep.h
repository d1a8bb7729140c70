// The network sweep: TCP port 9100 of every host of the PC's own private IPv4 network (at most
// a /24), connections only, nothing sent; the printers the bridge drives are left out. The
// dialer and the resolver are parameters, so that the walk runs against any network.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "discover/found.h"
#include "discover/search.h"
#include "netif/netif.h"

namespace quarnel::discover {

inline constexpr int kPrinterPort = 9100;
inline constexpr base::Duration kSweepLimit = std::chrono::seconds(8);
inline constexpr base::Duration kResolveLimit = std::chrono::seconds(2);
inline constexpr base::Duration kAttemptLimit = std::chrono::milliseconds(300);
inline constexpr int kAttemptsAtOnce = 32;

// An IPv4 address as a number, most significant byte first.
using IPv4 = std::uint32_t;
std::string dotted(IPv4 a);
// An IPv4 address from its text, the IPv6-mapped form included; none for anything else.
std::optional<IPv4> parseIPv4(std::string_view text);

// An address with its prefix length; `ip` 4 bytes for IPv4, 16 for IPv6.
struct Prefix {
  std::vector<std::uint8_t> ip;
  int bits = 0;
};

// Whether a TCP connection to "a.b.c.d:port" opened within the context (it is closed at once).
using Dialer = std::function<bool(const base::Context& ctx, const std::string& address)>;
// The addresses a host name resolves to, as texts; empty when it does not.
using Resolver =
    std::function<std::vector<std::string>(const base::Context& ctx, const std::string& host)>;

// The hosts of the first private network among the prefixes, clamped to /24 and skipped when
// narrower than /30, without the network and broadcast addresses and the prefixes' own
// addresses.
std::vector<IPv4> targets(const std::vector<Prefix>& prefixes);

// The IPv4 addresses of the driven printers: literal addresses as they are, names resolved
// one after another within 2 s in all (a failed resolution adds nothing).
std::set<IPv4> drivenHosts(const base::Context& ctx, const std::vector<std::string>& driven,
                           const Resolver& resolve);

// Tries each address with `per_attempt`, `at_once` at a time; no attempt starts after the end
// of `ctx`. Gives the answering addresses in input order.
std::vector<std::string> sweep(const base::Context& ctx, const std::vector<std::string>& addresses,
                               base::Duration per_attempt, int at_once, const Dialer& dial);

// The whole walk within 8 s: targets less the driven hosts, swept, as found printers.
std::vector<Found> sweepNeighbours(const base::Context& ctx, const std::vector<Prefix>& prefixes,
                                   const std::vector<std::string>& driven, const Dialer& dial,
                                   const Resolver& resolve);

// The own network: the up, neither loopback nor point-to-point interface's IPv4 address equal
// to `outward`, with its contiguous mask's length. None when `outward` is none or no address
// matches.
std::optional<Prefix> ownPrefix(const std::optional<IPv4>& outward,
                                const std::vector<netif::Interface>& interfaces);

// The local address the system picks for a route to 192.0.2.1 (nothing is sent); none when
// there is no route or it is not IPv4.
std::optional<IPv4> outward();

// The system's dialer and resolver.
bool dialTCP(const base::Context& ctx, const std::string& address);
std::vector<std::string> resolveHost(const base::Context& ctx, const std::string& host);

}  // namespace quarnel::discover
