#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "crypto/testing/hex.h"

namespace quarnel::crypto {
namespace {

using base::HexEncode;
using testing::TextOfHex;

// The SHA-256 test cases of RFC 5869 (the first, and the third without salt or info).
TEST(HkdfSha256Test, GivesTheKnownAnswersOfRfc5869) {
  const base::Bytes secret(22, 0x0b);
  const base::Result<base::Bytes> first = HkdfSha256(
      secret, TextOfHex("000102030405060708090a0b0c"), TextOfHex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  EXPECT_EQ(HexEncode(*first),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  const base::Result<base::Bytes> third = HkdfSha256(secret, "", "", 42);
  ASSERT_TRUE(third.Ok()) << third.Err().Text();
  EXPECT_EQ(HexEncode(*third),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
}  // namespace quarnel::crypto
