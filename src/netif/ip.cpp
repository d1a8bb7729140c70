// Reading IP addresses into bytes (IPv4-mapped ones as IPv4), the loopback and private IPv4 tests,
// and the dotted text of an IPv4 address.
#include "netif/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace quarnel::netif {

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton reads up to a terminating zero, which a string_view does not promise, hence the
  // copy.
  const std::string s(text);
  IP v4(4);
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  IP v6(16);
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return std::nullopt;
  if (const auto mapped = V4Of(v6)) return IP(mapped->begin(), mapped->end());
  return v6;
}

std::optional<IPv4> ParseIPv4(std::string_view text) {
  const std::optional<IP> ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return V4Of(*ip);
}

std::optional<IPv4> V4Of(std::span<const std::uint8_t> ip) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 4) return IPv4{ip[0], ip[1], ip[2], ip[3]};
  // The first 12 bytes must match the mapped prefix in full; the last 4 are then the IPv4 address.
  if (ip.size() == 16 && std::equal(kMapped, kMapped + 12, ip.begin())) {
    return IPv4{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

bool IsLoopback(std::span<const std::uint8_t> ip) {
  // Folding comes first, so a mapped 127.x.x.x counts as loopback too.
  if (const auto v4 = V4Of(ip)) return (*v4)[0] == 127;
  static constexpr std::uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.size() == 16 && std::equal(kLoopback6, kLoopback6 + 16, ip.begin());
}

bool IsPrivate4(std::span<const std::uint8_t> ip) {
  const auto v4 = V4Of(ip);
  if (!v4) return false;
  const IPv4& a = *v4;
  // The mask keeps the upper four bits of the second byte: 16 to 31 give 16 and pass, while 32
  // gives 32 and fails.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

std::string Dotted(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

}  // namespace quarnel::netif
