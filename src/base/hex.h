// Bytes written as lower-case hexadecimal, two digits a byte: digests in file names, the QR
// code's signature, the program file's checksum and random identifiers.
//
// Thread-safety: a pure function, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quarnel::base {

std::string HexEncode(std::span<const std::uint8_t> bytes);

}  // namespace quarnel::base
