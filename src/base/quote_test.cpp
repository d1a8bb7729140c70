#include "base/quote.h"

#include <gtest/gtest.h>

namespace quarnel::base {
namespace {

TEST(QuoteTest, EscapesAsGoDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Printable characters of any script stay as they are, marks and symbols included.
      {"Καλημέρα € e\u0301 日本 😀 \uFFFD", "\"Καλημέρα € e\u0301 日本 😀 \uFFFD\""},
      // Spaces other than the ASCII blank, line separators and format characters cannot be shown.
      {"\u00a0\u2028\u200b\ufeff", R"("\u00a0\u2028\u200b\ufeff")"},
      {"\U000E0001\U0010FFFF", R"("\U000e0001\U0010ffff")"},
      {"\u0085", R"("\u0085")"},
      // Each byte that is not part of valid UTF-8 on its own.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82z", R"("a\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // an overlong "/"
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

}  // namespace
}  // namespace quarnel::base
