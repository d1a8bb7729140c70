// SHA-256 through an OpenSSL digest fetched once and shared by all threads: of a whole text, or of
// one given in pieces.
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

Sha256Digest Sha256(std::string_view text) {
  Sha256Digest digest{};
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, fetchedSha256(), nullptr);
  return digest;
}

base::Result<Sha256Stream> Sha256Stream::Begin() {
  DigestPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), fetchedSha256(), nullptr) != 1) {
    return base::Error("SHA-256 cannot be started");
  }
  return Sha256Stream(std::move(md));
}

void Sha256Stream::Add(std::string_view piece) {
  EVP_DigestUpdate(md_.get(), piece.data(), piece.size());
}

Sha256Digest Sha256Stream::Finish() {
  Sha256Digest digest{};
  EVP_DigestFinal_ex(md_.get(), digest.data(), nullptr);
  return digest;
}

}  // namespace quarnel::crypto
