// IP addresses as the guard compares them: 4 bytes for IPv4, also when written in IPv6 form
// ("::ffff:192.168.1.20"), 16 bytes for any other IPv6 address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::lan {

using IP = std::vector<std::uint8_t>;

// A literal address (dotted decimal without leading zeros, or IPv6 text without a zone).
std::optional<IP> ParseIP(std::string_view text);
// 127.0.0.0/8 and ::1.
bool IsLoopback(const IP& ip);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool IsPrivate4(const IP& ip);
// Dotted decimal, for an IPv4 address.
std::string Text4(const IP& ip);

}  // namespace quarnel::lan
