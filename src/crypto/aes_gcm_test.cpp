/*
 * Checks sealing and opening against each other and against fixed boxes. Known keys, nonces and
 * texts must give exact bytes in both directions, a box with one input altered must yield no text,
 * and a key or nonce of the wrong size must be refused by name. The tests keep apart the two ways
 * `OpenAesGcm` can decline: a good result holding an empty optional when the box does not open,
 * and an error when the sizes are wrong. The nonces here are fixed so that the output can be
 * compared, and the tests share no state.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "crypto/testing/hex.h"

namespace quarnel::crypto {
namespace {

using base::HexEncode;
using testing::BytesOf;
using testing::FromHex;
using testing::TextOf;
using testing::TextOfHex;

// Boxes of both formats as they were made before their sealing moved here, and McGrew and
// Viega's published GCM test vector with a 256-bit key and associated data: each must open to
// its text, and its text seal to the same box.
TEST(AesGcmTest, KnownBoxesOpenAndSealAgainToTheSameBytes) {
  const struct {
    const char* name;
    std::string key_hex;
    std::string nonce_hex;
    std::string additional;
    std::string plain;
    std::string box_hex;  // the ciphertext, then the tag
  } cases[] = {
      {"a machine seal (the nonce in front of the box)",
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
       "7eb5b218365e0629f49eb380", "", "the shop's token\n",
       "1de1067527359ffb74ab2e83869eb75a168c6059bc3ac5e0edfcf001d9c460a966"},
      {"a machine seal of nothing",
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
       "02e05f563188579a43277991", "", "", "3fe01d241abdd148745cffaa167e8d46"},
      {"a sealed session's request (the pages' vector)",
       "e8be7ae9d0f3e08c127170acc94af80d23171a21c70610e3f036b3c6df520616",
       "000000000000000000000001", "AAECAwQFBgcICQoLDA0ODw\n1\nrequest",
       R"({"method":"GET","path":"/lan/v1/status","authorization":"Bearer g"})",
       "02ca1d0cb794ad8b8305b94d6b1985df131c596336d93cabf892686bc244eff5bdb32c7c84921f3926a3c2"
       "79a6400f6a00e721b9b05a190b073e62a0f5599264738a3b566406e2938ac15abc6a132fb451e9a9"},
      {"McGrew and Viega's GCM test case 16",
       "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", TextOfHex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
       TextOfHex(
           "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532f"
           "cf0e2449a6b525b16aedf5aa0de657ba637b39"),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b"
       "1056828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    // The trace names the row in any failure below. A failed ASSERT leaves the whole test, so the
    // rows after it do not run.
    SCOPED_TRACE(c.name);
    const base::Bytes key = FromHex(c.key_hex);
    const base::Bytes nonce = FromHex(c.nonce_hex);
    const base::Result<std::optional<base::Bytes>> opened =
        OpenAesGcm(key, nonce, FromHex(c.box_hex), BytesOf(c.additional));
    ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
    // The outer result only says that the cipher ran; the optional inside says whether the tag
    // matched. Both must hold before the double dereference below.
    ASSERT_TRUE(*opened);
    EXPECT_EQ(TextOf(**opened), c.plain);
    const base::Result<base::Bytes> sealed =
        SealAesGcm(key, nonce, BytesOf(c.plain), BytesOf(c.additional));
    ASSERT_TRUE(sealed.Ok()) << sealed.Err().Text();
    // Sealing is deterministic once key, nonce and associated data are fixed, so the bytes can be
    // compared whole. The first row's 17 bytes of text give 17 + 16 = 33 bytes, or 66 hex digits.
    EXPECT_EQ(HexEncode(*sealed), c.box_hex);
  }
}

TEST(AesGcmTest, ABoxOpensOnlyWhenNothingOfItOrAroundItChanged) {
  const base::Bytes key(kAesGcmKeySize, 0x41);
  const base::Bytes nonce(kAesGcmNonceSize, 0x07);
  const std::string additional = "session\n7\nrequest";
  const base::Bytes box = SealAesGcm(key, nonce, BytesOf("a secret"), BytesOf(additional)).Value();
  ASSERT_EQ(box.size(), 8 + kAesGcmTagSize);
  // Takes its bytes by value, so the key, nonce and box that the other rows use stay as they were.
  // XOR with 1 changes exactly one bit.
  const auto flipped = [](base::Bytes bytes, std::size_t at) {
    bytes[at] ^= 1;
    return bytes;
  };
  const struct {
    const char* name;
    base::Bytes key;
    base::Bytes nonce;
    base::Bytes box;
    std::string additional;
  } cases[] = {
      {"another key", flipped(key, 31), nonce, box, additional},
      {"another nonce", key, flipped(nonce, 11), box, additional},
      {"a ciphertext bit", key, nonce, flipped(box, 0), additional},
      {"a tag bit", key, nonce, flipped(box, box.size() - 1), additional},
      {"the tag cut short", key, nonce, base::Bytes(box.begin(), box.end() - 1), additional},
      {"the tag alone", key, nonce, base::Bytes(box.end() - kAesGcmTagSize, box.end()), additional},
      {"shorter than a tag", key, nonce, base::Bytes(kAesGcmTagSize - 1), additional},
      {"other associated data", key, nonce, box, "session\n7\nresponse"},
      {"no associated data", key, nonce, box, ""},
  };
  // Every row has a key and nonce of the right size, so each must end in an empty optional and not
  // in an error. With the tag cut short, 23 bytes remain: the last 16 are taken as the tag and the
  // 7 before them as ciphertext. The 15-byte row returns before any cipher context is made.
  for (const auto& c : cases) {
    const base::Result<std::optional<base::Bytes>> opened =
        OpenAesGcm(c.key, c.nonce, c.box, BytesOf(c.additional));
    ASSERT_TRUE(opened.Ok()) << c.name << ": " << opened.Err().Text();
    EXPECT_FALSE(*opened) << c.name;
  }
  // The unaltered inputs do open, which shows that the refusals above come from the one change in
  // each row.
  const base::Result<std::optional<base::Bytes>> opened =
      OpenAesGcm(key, nonce, box, BytesOf(additional));
  ASSERT_TRUE(opened.Ok() && *opened);
  EXPECT_EQ(TextOf(**opened), "a secret");
}

TEST(AesGcmTest, AKeyOrNonceOfAnotherSizeIsAnError) {
  const base::Bytes key(kAesGcmKeySize, 1);
  const base::Bytes nonce(kAesGcmNonceSize, 2);
  // This box is valid under the right key and nonce, so in the open calls below only the size can
  // be at fault.
  const base::Bytes box = SealAesGcm(key, nonce, BytesOf("text")).Value();
  const struct {
    const char* name;
    base::Bytes key;
    base::Bytes nonce;
    const char* error;
  } cases[] = {
      {"a 16-byte key", base::Bytes(16, 1), nonce, "an AES-256 key is 32 bytes"},
      {"no key", base::Bytes(), nonce, "an AES-256 key is 32 bytes"},
      {"a 16-byte nonce", key, base::Bytes(16, 2), "an AES-GCM nonce is 12 bytes"},
      {"no nonce", key, base::Bytes(), "an AES-GCM nonce is 12 bytes"},
  };
  for (const auto& c : cases) {
    // The text is compared as well as the failure, since it tells which of the two arguments was
    // refused.
    EXPECT_EQ(SealAesGcm(c.key, c.nonce, BytesOf("text")).AsStatus().Text(), c.error) << c.name;
    EXPECT_EQ(OpenAesGcm(c.key, c.nonce, box).AsStatus().Text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::crypto
