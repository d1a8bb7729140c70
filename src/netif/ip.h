// IP addresses as text and as bytes, for the parts that compare, sign or sweep them: 4 bytes
// for IPv4, also when written in IPv6 form ("::ffff:192.168.1.20"), 16 bytes for any other
// IPv6 address. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::netif {

using IP = std::vector<std::uint8_t>;
using IPv4 = std::array<std::uint8_t, 4>;

// A literal address (dotted decimal without leading zeros, or IPv6 text without a zone).
std::optional<IP> ParseIP(std::string_view text);
// An IPv4 address from its text, also in IPv6-mapped form; none for any other text.
std::optional<IPv4> ParseIPv4(std::string_view text);
// The IPv4 address of 4 bytes or of the 16-byte IPv4-mapped form; none for anything else.
std::optional<IPv4> V4Of(std::span<const std::uint8_t> ip);
// 127.0.0.0/8 and ::1.
bool IsLoopback(std::span<const std::uint8_t> ip);
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool IsPrivate4(std::span<const std::uint8_t> ip);
// Dotted decimal.
std::string Dotted(const IPv4& ip);

}  // namespace quarnel::netif
