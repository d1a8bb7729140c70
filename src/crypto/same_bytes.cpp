// Comparing secrets in time that does not depend on where they differ.
#include "crypto/same_bytes.h"

#include <openssl/crypto.h>

namespace quarnel::crypto {

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool SameBytes(std::string_view a, std::string_view b) {
  const auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  return SameBytes(bytes(a), bytes(b));
}

}  // namespace quarnel::crypto
