/*
 * Checks Ed25519 signatures and makes key pairs through OpenSSL, with the keys as raw bytes.
 */
#include "support/ed25519.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/handles.h"

namespace quarnel::testing {

bool Ed25519Signs(const base::Bytes& public_key, std::string_view text,
                  const base::Bytes& signature) {
  crypto::KeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  crypto::DigestPtr md(EVP_MD_CTX_new());
  // The digest is null because Ed25519 does its own hashing, so the text goes in whole, in one
  // call. A public key of the wrong length leaves `key` null and gives false.
  return key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

base::Bytes NewPairingKey() {
  crypto::KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  base::Bytes out(64);
  // `n` takes the room in and brings the length written out, so it is set again before the second
  // call.
  std::size_t n = 32;
  EVP_PKEY_get_raw_private_key(key.get(), out.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(key.get(), out.data() + 32, &n);
  return out;
}

}  // namespace quarnel::testing
