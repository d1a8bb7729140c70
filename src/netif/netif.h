// This PC's network interfaces: index, flags and addresses.
//
// `Interfaces` lists them in the platform's order; `InterfaceAddrs` joins all their addresses
// into one list in the same order, and `AddressTexts` writes that list as text. Nothing is kept
// between calls: any thread may call them at any time, and the results belong to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::netif {

// An address with its network mask (its on-link prefix). `ip` is 4 bytes for IPv4 or 16 for
// IPv6 (an IPv4 address may come in its 16-byte IPv4-mapped form: callers fold it to 4 bytes);
// `mask` has the same length.
struct IPNet {
  std::vector<std::uint8_t> ip;
  std::vector<std::uint8_t> mask;

  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// The interface flag bits. Callers test kFlagUp, kFlagBroadcast, kFlagLoopback and
// kFlagPointToPoint.
inline constexpr std::uint32_t kFlagUp = 1u << 0;
inline constexpr std::uint32_t kFlagBroadcast = 1u << 1;
inline constexpr std::uint32_t kFlagLoopback = 1u << 2;
inline constexpr std::uint32_t kFlagPointToPoint = 1u << 3;
inline constexpr std::uint32_t kFlagMulticast = 1u << 4;
inline constexpr std::uint32_t kFlagRunning = 1u << 5;

struct Interface {
  int index = 0;            // the platform's index of the interface
  std::uint32_t flags = 0;  // kFlag* bits
  // The interface's addresses in the platform's order; empty when they could not be read.
  std::vector<IPNet> addrs;
};

// The interfaces, or the platform's error when the list cannot be had.
base::Result<std::vector<Interface>> Interfaces();

// The addresses of every interface of `Interfaces`, joined in interface order; the list's error
// as it is, with no partial result.
base::Result<std::vector<IPNet>> InterfaceAddrs();

// Each address of `InterfaceAddrs` as text, IPv4 and IPv6 alike ("192.168.1.20", "::1",
// "fd00::2"; an IPv4-mapped one as its IPv4 address), in the same order; empty when the list
// cannot be had. For the checks that must know every address of this PC.
std::vector<std::string> AddressTexts();

}  // namespace quarnel::netif
