/*
 * Runs HmacSha256 over a table of published answers and compares each result in hex. The keys are
 * 4 to 131 bytes long and so lie on both sides of SHA-256's 64-byte block, past which HMAC hashes
 * the key first.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "crypto/testing/hex.h"

namespace quarnel::crypto {
namespace {

using base::HexEncode;
using testing::FromHex;

// The test cases of RFC 4231 for HMAC-SHA-256; the fifth gives only the first 128 bits.
TEST(HmacSha256Test, GivesTheKnownAnswersOfRfc4231) {
  // The expected hex may be shorter than the whole result: case 5 has 32 digits, which is 16
  // bytes, and the others have 64.
  const struct {
    const char* name;
    base::Bytes key;
    std::string text;
    std::string mac_hex;
  } cases[] = {
      {"1", base::Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", FromHex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", base::Bytes(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", base::Bytes(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {"6", base::Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", base::Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const base::Bytes mac = HmacSha256(c.key, c.text);
    // Checked apart from the hex, which may cover only the front of the result; an empty result,
    // the sign of failure, shows here as 0.
    EXPECT_EQ(mac.size(), 32u) << c.name;
    EXPECT_EQ(HexEncode(mac).substr(0, c.mac_hex.size()), c.mac_hex) << "test case " << c.name;
  }
}

}  // namespace
}  // namespace quarnel::crypto
