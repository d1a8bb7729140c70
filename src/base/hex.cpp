// Writing bytes as lower-case hexadecimal.
#include "base/hex.h"

#include "base/internal/text_chars.h"

namespace quarnel::base {

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    // High half first: 0x5c gives index 5, then 12, written "5c"; small bytes keep their leading
    // zero.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace quarnel::base
