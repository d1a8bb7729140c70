/*
 * Checks HexEncode on empty input, on bytes needing a leading zero, and for digit and byte order.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

namespace quarnel::base {
namespace {

TEST(HexEncodeTest, TwoLowerCaseDigitsABytesInOrder) {
  EXPECT_EQ(HexEncode({}), "");
  const Bytes bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexEncode(bytes), "000fa0ff5c");
}

}  // namespace
}  // namespace quarnel::base
