#include "http/headers.h"

#include <gtest/gtest.h>

namespace quarnel::http {
namespace {

TEST(TrimHeaderSpaceTest, TakesTheBlanksAroundAndTheLineEndAfter) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"\r\n", ""},
      {" \t value \t\r\n", "value"},
      {"a b", "a b"},
      // Only blanks and tabs come off the front; a line end there is part of the text.
      {"\r\nvalue", "\r\nvalue"},
      // Other white space stays where it is.
      {"\vvalue\f", "\vvalue\f"},
      {"\xc2\xa0value\xc2\xa0", "\xc2\xa0value\xc2\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimHeaderSpace(c.in), c.want) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace quarnel::http
