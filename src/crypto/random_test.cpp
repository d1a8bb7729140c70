#include "crypto/random.h"

#include <gtest/gtest.h>

#include <set>

namespace quarnel::crypto {
namespace {

TEST(RandomBytesTest, GivesAsManyFreshBytesAsAsked) {
  EXPECT_TRUE(RandomBytes(0).Value().empty());
  std::set<base::Bytes> drawn;
  for (int i = 0; i < 8; ++i) {
    const base::Result<base::Bytes> bytes = RandomBytes(16);
    ASSERT_TRUE(bytes.Ok());
    EXPECT_EQ(bytes->size(), 16u);
    drawn.insert(*bytes);
  }
  EXPECT_EQ(drawn.size(), 8u);  // 128 bits: a repeat is a generator that does not draw
}

}  // namespace
}  // namespace quarnel::crypto
