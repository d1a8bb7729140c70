// The network sweep: the hosts of the PC's own private IPv4 network worked out from its interfaces,
// port 9100 dialled on each, a bounded number at a time, and the printers the bridge drives left
// out.
#include "discover/internal/sweep.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/host_port.h"
#include "base/mutex.h"
#include "netif/ip.h"

namespace quarnel::discover {
namespace {

IPv4 numberOf(const netif::IPv4& b) {
  return (IPv4{b[0]} << 24) | (IPv4{b[1]} << 16) | (IPv4{b[2]} << 8) | b[3];
}

netif::IPv4 bytesOf(IPv4 a) {
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
          static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
}

bool isPrivate(IPv4 a) { return netif::IsPrivate4(bytesOf(a)); }

std::optional<IPv4> ipv4Of(const std::vector<std::uint8_t>& ip) {
  const std::optional<netif::IPv4> v4 = netif::V4Of(ip);
  if (!v4) return std::nullopt;
  return numberOf(*v4);
}

// The length of a contiguous mask (ones, then zeros); none for any other.
std::optional<int> maskBits(const std::vector<std::uint8_t>& mask) {
  if (mask.size() != 4) return std::nullopt;
  const IPv4 m = *ipv4Of(mask);
  const int bits = __builtin_popcount(m);
  const IPv4 contiguous = bits == 0 ? 0 : ~IPv4{0} << (32 - bits);
  if (m != contiguous) return std::nullopt;
  return bits;
}

// The host of "host:port", "[host]:port" or a bare host.
std::string hostOf(const std::string& address) {
  if (auto hp = base::SplitHostPort(address); hp.Ok()) return hp->host;
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    return address.substr(1, address.size() - 2);
  }
  return address;
}

}  // namespace

std::string dotted(IPv4 a) { return netif::Dotted(bytesOf(a)); }

std::optional<IPv4> parseIPv4(std::string_view text) {
  const std::optional<netif::IPv4> v4 = netif::ParseIPv4(text);
  if (!v4) return std::nullopt;
  return numberOf(*v4);
}

std::vector<IPv4> targets(const std::vector<Prefix>& prefixes) {
  // Holds the IPv4 addresses of all the prefixes, whichever network is chosen below, so a second
  // address on that network is left out too.
  std::set<IPv4> own;
  for (const Prefix& p : prefixes) {
    if (auto a = ipv4Of(p.ip)) own.insert(*a);
  }
  std::optional<std::pair<IPv4, int>> network;
  for (const Prefix& p : prefixes) {
    const std::optional<IPv4> a = ipv4Of(p.ip);
    if (!a || !isPrivate(*a)) continue;
    const int bits = std::max(p.bits, 24);
    if (bits > 30) continue;
    const IPv4 net = *a & (~IPv4{0} << (32 - bits));
    if (network) {
      if (network->first == net && network->second == bits) continue;
      break;  // only the first private network is swept
    }
    network = {net, bits};
  }
  std::vector<IPv4> out;
  if (!network) return out;
  const IPv4 size = IPv4{1} << (32 - network->second);
  for (IPv4 a = network->first + 1; a <= network->first + size - 2; ++a) {
    if (own.count(a) == 0) out.push_back(a);
  }
  return out;
}

std::set<IPv4> drivenHosts(const base::Context& ctx, const std::vector<std::string>& driven,
                           const Resolver& resolve) {
  const base::Context limit = ctx.WithTimeout(kResolveLimit);
  std::set<IPv4> out;
  for (const std::string& address : driven) {
    const std::string host = hostOf(address);
    if (host.empty()) continue;
    // A literal address ends here without a lookup; a plain IPv6 one adds nothing, as only IPv4
    // hosts are swept.
    if (netif::ParseIP(host)) {
      if (auto a = parseIPv4(host)) out.insert(*a);
      continue;
    }
    // One limit covers all the lookups together. Once it has passed the loop still goes on, so
    // that literal addresses later in the list are added.
    if (limit.Done()) continue;
    for (const std::string& text : resolve(limit, host)) {
      if (auto a = parseIPv4(text)) out.insert(*a);
    }
  }
  return out;
}

// Takes a free slot, starts a thread for the address, and repeats until the list or `ctx` ends;
// addresses not reached keep a 0 mark and count as silent. The marks are chars because the
// attempts write them without a lock: each char is its own memory location, which the packed bits
// of a `vector<bool>` are not. The result keeps the order of `addresses`.
std::vector<std::string> sweep(const base::Context& ctx, const std::vector<std::string>& addresses,
                               base::Duration per_attempt, int at_once, const Dialer& dial) {
  // The answering marks, one per address, each written by its own attempt and read after all
  // have been joined.
  std::vector<char> answered(addresses.size(), 0);
  struct Running {
    base::Mutex mu;
    std::condition_variable_any cv;
    int count GUARDED_BY(mu) = 0;
  } running;
  // Declared after the marks and `running`, so it is destroyed first: the threads are joined
  // before what they refer to goes away, even when starting one throws.
  std::vector<std::jthread> attempts;
  attempts.reserve(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    {
      base::MutexLock lock(running.mu);
      auto room = [&]() REQUIRES(running.mu) { return running.count < at_once; };
      // `ctx` is asked again since a slot may be free when it has already ended. The slot is taken
      // under the same lock, before the thread exists, so that the count never passes `at_once`.
      if (!ctx.Wait(lock, running.cv, room) || ctx.Done()) break;
      ++running.count;
    }
    attempts.emplace_back([&, i] {
      const bool open = dial(ctx.WithTimeout(per_attempt), addresses[i]);
      answered[i] = open ? 1 : 0;
      base::MutexLock lock(running.mu);
      --running.count;
      running.cv.notify_all();
    });
  }
  attempts.clear();  // joins every attempt
  std::vector<std::string> out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (answered[i] != 0) out.push_back(addresses[i]);
  }
  return out;
}

std::vector<Found> sweepNeighbours(const base::Context& ctx, const std::vector<Prefix>& prefixes,
                                   const std::vector<std::string>& driven, const Dialer& dial,
                                   const Resolver& resolve) {
  // The lookups and the dialling share this limit, so slow names leave less time for the hosts.
  const base::Context limit = ctx.WithTimeout(kSweepLimit);
  const std::set<IPv4> skip = drivenHosts(limit, driven, resolve);
  std::vector<std::string> addresses;
  for (IPv4 a : targets(prefixes)) {
    if (skip.count(a) == 0) addresses.push_back(dotted(a) + ":" + std::to_string(kPrinterPort));
  }
  std::vector<Found> out;
  for (const std::string& address : sweep(limit, addresses, kAttemptLimit, kAttemptsAtOnce, dial)) {
    out.push_back({.transport = "tcp",
                   .address = address,
                   .name = address.substr(0, address.rfind(':')),
                   .detail = "answers on port " + std::to_string(kPrinterPort)});
  }
  return out;
}

std::optional<Prefix> ownPrefix(const std::optional<IPv4>& outward,
                                const std::vector<netif::Interface>& interfaces) {
  if (!outward) return std::nullopt;
  for (const netif::Interface& i : interfaces) {
    if ((i.flags & netif::kFlagUp) == 0) continue;
    if ((i.flags & (netif::kFlagLoopback | netif::kFlagPointToPoint)) != 0) continue;
    for (const netif::IPNet& n : i.addrs) {
      const std::optional<IPv4> a = ipv4Of(n.ip);
      const std::optional<int> bits = maskBits(n.mask);
      // An entry with the right address but a mask that is not contiguous is passed over, and the
      // search goes on to the next.
      if (!a || !bits || *a != *outward) continue;
      return Prefix{
          {std::uint8_t(*a >> 24), std::uint8_t(*a >> 16), std::uint8_t(*a >> 8), std::uint8_t(*a)},
          *bits};
    }
  }
  return std::nullopt;
}

}  // namespace quarnel::discover
