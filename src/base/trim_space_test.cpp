#include "base/trim_space.h"

#include <gtest/gtest.h>

namespace quarnel::base {
namespace {

TEST(TrimSpaceTest, UnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\nCounter 1\r\n", "Counter 1"},
      {"\u00a0\u2003Bar\u3000", "Bar"},
      {"a b", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is no white space
      {"\xff ", "\xff"},                   // a byte that is not UTF-8 stops the trim
      {" \xe2\x80", "\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quarnel::base
