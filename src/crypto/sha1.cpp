// SHA-1 of a text, which the WebSocket handshake's accept key needs.
#include "crypto/sha1.h"

#include <openssl/sha.h>

namespace quarnel::crypto {

std::array<unsigned char, kSha1Size> Sha1(std::string_view text) {
  std::array<unsigned char, kSha1Size> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace quarnel::crypto
