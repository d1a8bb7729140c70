/*
 * Signs in one shot through OpenSSL's digest-sign calls and turns every failure, a null key
 * included, into an empty optional.
 */
#include "http/ed25519.h"

#include "http/openssl_handles.h"

namespace quarnel::http {

namespace {

constexpr std::size_t kSignature = 64;

}  // namespace

std::optional<base::Bytes> SignEd25519(EVP_PKEY* key, std::string_view text) {
  DigestPtr md(EVP_MD_CTX_new());
  base::Bytes signature(kSignature);
  std::size_t length = signature.size();
  // The null digest is what Ed25519 requires, as it hashes the text itself.
  if (key == nullptr || !md ||
      EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
      length != kSignature) {
    return std::nullopt;
  }
  return signature;
}

}  // namespace quarnel::http
