/*
 * Checks decoding, validation, counting and encoding of UTF-8, with most weight on malformed
 * input. Byte escapes spell out the sequences where exact bytes matter, and the encoder is checked
 * by feeding its output back to the decoder.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quarnel::base {
namespace {

struct DecodeCase {
  std::string input;
  char32_t rune;
  std::size_t width;
  bool valid;
};

// The valid flag is checked beside the rune, since a real U+FFFD and an invalid byte give the same
// rune and differ only in width and flag.
TEST(Utf8Test, DecodesOneCharacterOrOneInvalidByte) {
  const DecodeCase cases[] = {
      {"", kReplacementChar, 0, false},
      {"a", U'a', 1, true},
      {"\xCE\xB1", U'α', 2, true},
      {"\xE2\x82\xAC", U'€', 3, true},
      {"\xF0\x9F\x98\x80", U'😀', 4, true},
      {"\xEF\xBF\xBD", kReplacementChar, 3, true},  // a real U+FFFD is valid
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", kReplacementChar, 1, false},              // a lone continuation byte
      {"\xC0\xAF", kReplacementChar, 1, false},          // overlong two-byte form
      {"\xE0\x80\xAF", kReplacementChar, 1, false},      // overlong three-byte form
      {"\xF0\x80\x80\xAF", kReplacementChar, 1, false},  // overlong four-byte form
      {"\xED\xA0\x80", kReplacementChar, 1, false},      // a surrogate
      {"\xF4\x90\x80\x80", kReplacementChar, 1, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kReplacementChar, 1, false},
      {"\xE2\x82", kReplacementChar, 1, false},  // cut short
      {"\xE2\x28\xA1", kReplacementChar, 1, false},
  };
  for (const DecodeCase& c : cases) {
    // Prints the input in escaped form on failure, as many rows are not printable text.
    SCOPED_TRACE(::testing::PrintToString(c.input));
    DecodedRune d = DecodeRune(c.input);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.valid, c.valid);
  }
}

TEST(Utf8Test, ValidatesWholeTexts) {
  EXPECT_TRUE(ValidUtf8(""));
  EXPECT_TRUE(ValidUtf8("Καλημέρα, shop €5"));
  EXPECT_FALSE(ValidUtf8("ok\xFF"));
  // A lead byte with nothing after it is invalid, even at the end of the text.
  EXPECT_FALSE(ValidUtf8("\xCE"));
}

TEST(Utf8Test, CountsCharactersWithAnInvalidByteAsOne) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("abc"), 3u);
  EXPECT_EQ(RuneCount("\xce\xb1\xce\xb2"), 2u);   // two Greek letters, four bytes
  EXPECT_EQ(RuneCount("\xf0\x9f\x98\x80!"), 2u);  // a four-byte character and "!"
  // 0xFF and the cut-off 0xCE each count as one, which with "a" makes 3.
  EXPECT_EQ(RuneCount("a\xff\xce"), 3u);          // an invalid byte, a cut-off one
}

TEST(Utf8Test, EncodesAndDecodesBackAndReplacesWhatCannotBeEncoded) {
  // The values sit on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF
  // and 0x10000, up to the last code point.
  for (char32_t r : {U'a', U'\x7F', U'\x80', U'α', U'\x7FF', U'\x800', U'€', U'\xFFFF', U'\x10000',
                     U'😀', char32_t{0x10FFFF}}) {
    std::string out;
    AppendRune(out, r);
    DecodedRune d = DecodeRune(out);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.width, out.size());
  }
  // Both ends of the surrogate range and the first value past the limit become U+FFFD, so these do
  // not decode back to themselves.
  for (char32_t r : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string out;
    AppendRune(out, r);
    EXPECT_EQ(out, "\xEF\xBF\xBD");
  }
}

}  // namespace
}  // namespace quarnel::base
