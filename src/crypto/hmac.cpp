// HMAC-SHA256 of a text under a key, empty when OpenSSL could not make it.
#include "crypto/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>

namespace quarnel::crypto {

base::Bytes HmacSha256(std::span<const std::uint8_t> key, std::string_view text) {
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  base::Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(),
           &n) == nullptr) {
    n = 0;
  }
  out.resize(n);
  return out;
}

}  // namespace quarnel::crypto
