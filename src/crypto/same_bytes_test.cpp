/*
 * Puts each pair through both overloads, as texts and as bytes, and checks the answer but not the
 * time taken.
 */
#include "crypto/same_bytes.h"

#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"

namespace quarnel::crypto {
namespace {

TEST(SameBytesTest, EqualOnlyWithTheSameLengthAndEveryByte) {
  // The last pair has a zero byte inside and a given length of 3, so a comparison that stopped at
  // the zero would wrongly find it equal.
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"token", "token", true},
      {"token", "tokem", false},
      {"token", "Token", false},
      {"token", "token!", false},
      {"token", "", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameBytes(c.a, c.b), c.same) << c.a << " / " << c.b;
    const base::Bytes a(c.a.begin(), c.a.end());
    const base::Bytes b(c.b.begin(), c.b.end());
    EXPECT_EQ(SameBytes(a, b), c.same) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace quarnel::crypto
