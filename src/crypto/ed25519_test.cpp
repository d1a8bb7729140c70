/*
 * Makes fresh Ed25519 keys and takes them through signing, checking and the pairing key's 64-byte
 * form. The signing tests judge a signature with the test support's Ed25519Signs and the raw
 * public half, while VerifyEd25519 has its own table of right and wrong signatures. The pairing
 * key tests go from 64 bytes to a key and on to a signature, which ties the seed to the public
 * half stored beside it.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include <string>

#include "crypto/handles.h"
#include "support/ed25519.h"

namespace quarnel::crypto {
namespace {

// Reads the key through OpenSSL directly, so the expected bytes do not come from RawPublicKey,
// which is tested here too.
base::Bytes PublicHalf(EVP_PKEY* key) {
  base::Bytes out(32);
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
    // One added byte must break the match, which shows that the helper does not accept everything.
    EXPECT_FALSE(quarnel::testing::Ed25519Signs(public_key, text + "!", *signature));
  }
}

TEST(SignEd25519Test, NoSignatureWithoutAnEd25519Key) {
  // P-256 is a working signing key of another kind, so the refusal is not due to a broken key.
  KeyPtr p256(EVP_EC_gen("P-256"));
  ASSERT_TRUE(p256);
  EXPECT_FALSE(SignEd25519(p256.get(), "text"));
  EXPECT_FALSE(SignEd25519(nullptr, "text"));
}

TEST(PairingKeyTest, TakesOnlySixtyFourBytesWhoseSecondHalfBelongsToTheSeed) {
  const base::Bytes good = quarnel::testing::NewPairingKey();
  base::Bytes foreign_half = good;
  // Byte 40 is byte 8 of the public half (40 - 32). The seed and the length of 64 stay good, so
  // only the comparison of the halves can refuse it.
  foreign_half[40] ^= 1;
  const struct {
    const char* name;
    base::Bytes key64;
    const char* error;  // empty: taken
  } cases[] = {
      {"the pair", good, ""},
      {"the seed alone", base::Bytes(good.begin(), good.begin() + 32),
       "the pairing key is not 64 bytes"},
      {"another public half", foreign_half,
       "the pairing key's public half does not belong to its seed"},
  };
  for (const auto& c : cases) {
    const base::Result<KeyPtr> made = PairingKey(c.key64);
    // Success is written as an empty text to fit the table, and the exact error text shows which
    // of the checks refused the key.
    EXPECT_EQ(made.AsStatus().Ok() ? "" : made.AsStatus().Text(), c.error) << c.name;
  }
  const base::Result<KeyPtr> made = PairingKey(good);
  ASSERT_TRUE(made.Ok());
  const std::optional<base::Bytes> signature = SignEd25519(made->get(), "text");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(quarnel::testing::Ed25519Signs(base::Bytes(good.begin() + 32, good.end()), "text",
                                             *signature));
}

TEST(NewPairingKeyTest, MakesADifferentPairEachTimeWhoseHalvesBelong) {
  const base::Result<base::Bytes> one = NewPairingKey();
  const base::Result<base::Bytes> other = NewPairingKey();
  ASSERT_TRUE(one.Ok() && other.Ok());
  EXPECT_EQ(one->size(), 64u);
  EXPECT_NE(*one, *other);
  const base::Result<KeyPtr> key = PairingKey(*one);
  ASSERT_TRUE(key.Ok()) << key.Err().Text();
  const std::optional<base::Bytes> signature = SignEd25519(key->get(), "text");
  ASSERT_TRUE(signature);
  EXPECT_TRUE(quarnel::testing::Ed25519Signs(base::Bytes(one->begin() + 32, one->end()), "text",
                                             *signature));
}

TEST(VerifyEd25519Test, AcceptsOnlyTheSignatureOfTheTextUnderTheKey) {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  KeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  ASSERT_TRUE(key && other);
  const base::Bytes pub = PublicHalf(key.get());
  // The verifier is built from the 32 public bytes alone, so checking is shown to need no private
  // half.
  const base::Result<KeyPtr> verifier = Ed25519PublicKey(pub);
  ASSERT_TRUE(verifier.Ok());
  const base::Bytes signature = *SignEd25519(key.get(), "text");
  base::Bytes flipped = signature;
  // The length stays 64, so this one must fail in OpenSSL's check, while the signature cut to 63
  // bytes is stopped by the length test before it.
  flipped[3] ^= 1;
  const struct {
    const char* name;
    std::string text;
    base::Bytes signature;
    bool valid;
  } cases[] = {
      {"its signature", "text", signature, true},
      {"another text", "text!", signature, false},
      {"a flipped bit", "text", flipped, false},
      {"cut short", "text", base::Bytes(signature.begin(), signature.end() - 1), false},
      {"another key's", "text", *SignEd25519(other.get(), "text"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyEd25519(verifier->get(), c.text, c.signature), c.valid) << c.name;
    // Looked at after each case, so a refusal that leaves an error behind is pinned to its own
    // row.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
  EXPECT_FALSE(Ed25519PublicKey(base::Bytes(31)).Ok());
  EXPECT_EQ(RawPublicKey(verifier->get()), std::optional<PublicKey>([&] {
              PublicKey raw{};
              std::copy(pub.begin(), pub.end(), raw.begin());
              return raw;
            }()));
}

}  // namespace
}  // namespace quarnel::crypto
