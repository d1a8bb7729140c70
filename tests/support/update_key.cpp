/*
 * Signs messages through OpenSSL with a fixed Ed25519 key, rebuilt from its seed on each call.
 */
#include "support/update_key.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

#include "base/base64.h"
#include "crypto/handles.h"

namespace quarnel::testing {

namespace {
// The private half (the 32-byte seed), for tests only.
constexpr char kTestUpdateSeed[] = "MxLXSbVTIsKidUkTwdTHEEXyVcKo2ivn4uNHBddqs9o=";
}  // namespace

base::Bytes SignWithTestKey(const base::Bytes& message) {
  const base::Bytes seed = base::Base64Decode(kTestUpdateSeed, base::Base64::kStd).Value();
  crypto::KeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  crypto::DigestPtr md(EVP_MD_CTX_new());
  // An Ed25519 signature is always 64 bytes, so no size query is needed first.
  base::Bytes sig(64);
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing; a null key or context
  // ends the chain before use.
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    std::abort();
  }
  return sig;
}

}  // namespace quarnel::testing
