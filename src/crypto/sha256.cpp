#include "crypto/sha256.h"

#include <openssl/evp.h>

namespace quarnel::crypto {

namespace {

// OpenSSL 3's one-shot SHA256() looks the algorithm up in its provider on every call, which
// costs more than hashing a short text: it is fetched once and kept (the fetched
// digest is immutable and safe to share between threads).
const EVP_MD* fetchedSha256() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

std::array<unsigned char, kSha256Size> Sha256(std::string_view text) {
  std::array<unsigned char, kSha256Size> digest{};
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, fetchedSha256(), nullptr);
  return digest;
}

}  // namespace quarnel::crypto
