// The one reader of a feed's cursor, which the pages' door and the siblings' door share.
#include "lan/cursor.h"

#include <gtest/gtest.h>

namespace quarnel::lan {
namespace {

TEST(Cursor, TextsAndTheRevisionsTheyName) {
  constexpr std::int64_t kLargest = INT64_MAX;
  const struct {
    std::string_view since;
    std::optional<std::int64_t> rev;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"9223372036854775807", kLargest},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // A sign is never part of a revision this bridge writes, not even on zero.
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit one
  };
  for (const auto& c : cases) EXPECT_EQ(ReadCursor(c.since), c.rev) << c.since;
}

}  // namespace
}  // namespace quarnel::lan
