/*
 * Signs with freshly generated keys and verifies against the raw public half, so no fixed key or
 * signature is stored here.
 */
#include "http/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <string>

#include "http/openssl_handles.h"
#include "support/ed25519.h"

namespace quarnel::http {
namespace {

base::Bytes PublicHalf(EVP_PKEY* key) {
  base::Bytes out(32);
  // Passes the buffer's size in; a raw Ed25519 public key fills exactly 32 bytes.
  std::size_t n = out.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, out.data(), &n), 1);
  return out;
}

TEST(SignEd25519Test, SignsEachTextUnderTheKey) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(key);
  const base::Bytes public_key = PublicHalf(key.get());
  const std::string texts[] = {"", "hello\nbridge", std::string(1000, 'x')};
  for (const std::string& text : texts) {
    const std::optional<base::Bytes> signature = SignEd25519(key.get(), text);
    ASSERT_TRUE(signature) << text.size();
    EXPECT_EQ(signature->size(), 64u);
    EXPECT_TRUE(quarnel::testing::Ed25519Signs(public_key, text, *signature));
    // One more character must break the match, or a verifier that accepts everything would pass.
    EXPECT_FALSE(quarnel::testing::Ed25519Signs(public_key, text + "!", *signature));
  }
}

TEST(SignEd25519Test, NoSignatureWithoutAnEd25519Key) {
  // A valid key of another type, so the refusal comes from the signing steps rather than the null
  // test.
  KeyPtr p256(EVP_EC_gen("P-256"));
  ASSERT_TRUE(p256);
  EXPECT_FALSE(SignEd25519(p256.get(), "text"));
  EXPECT_FALSE(SignEd25519(nullptr, "text"));
}

}  // namespace
}  // namespace quarnel::http
