#include "support/ed25519.h"

#include <openssl/evp.h>

#include <memory>

#include "http/openssl_handles.h"

namespace quarnel::testing {

bool Ed25519Signs(const base::Bytes& public_key, std::string_view text,
                  const base::Bytes& signature) {
  http::KeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  http::DigestPtr md(EVP_MD_CTX_new());
  return key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

}  // namespace quarnel::testing
