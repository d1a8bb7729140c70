/*
 * Parses address text to bytes whose length tells the family; mapped IPv6 shrinks to 4, so the
 * range checks treat both spellings alike.
 */
#include "lan/internal/ip.h"

#include <arpa/inet.h>

#include <string>

namespace quarnel::lan {

std::optional<IP> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  IP v4(4);
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  IP v6(16);
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return std::nullopt;
  static const std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, v6.begin())) return IP(v6.begin() + 12, v6.end());
  return v6;
}

bool IsLoopback(const IP& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  static const IP kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kLoopback6;
}

bool IsPrivate4(const IP& ip) {
  if (ip.size() != 4) return false;
  // The mask admits second bytes 16 to 31: 31 & 0xf0 is 16, 32 & 0xf0 is 32.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::string Text4(const IP& ip) {
  // The caller must pass at least 4 bytes; the length is not checked here.
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

}  // namespace quarnel::lan
