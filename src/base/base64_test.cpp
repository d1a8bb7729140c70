/*
 * Pins the encoder and the strict decoder to fixed texts and to each other. One table is encoded
 * in each form and its expected texts are decoded back; a second lists texts the decoder must
 * refuse. The last two tests fix the wording of an error and the text lengths of a 32-byte value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace quarnel::base {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Test, EncodesFourForms) {
  struct Case {
    std::string in;
    std::string std, std_raw, url, url_raw;
  };
  // The lengths cover every remainder modulo 3, so each fill is met. The last two rows reach the
  // characters in which the alphabets differ: FB FF BF splits into the six-bit values 62, 63, 62,
  // 63.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {"\xfb\xf0", "+/A=", "+/A", "-_A=", "-_A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in, Base64::kStd), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64::kStdRaw), c.std_raw);
    EXPECT_EQ(Base64Encode(c.in, Base64::kUrl), c.url);
    EXPECT_EQ(Base64Encode(c.in, Base64::kUrlRaw), c.url_raw);
    for (auto [text, form] : {std::pair{c.std, Base64::kStd},
                              {c.std_raw, Base64::kStdRaw},
                              {c.url, Base64::kUrl},
                              {c.url_raw, Base64::kUrlRaw}}) {
      Result<Bytes> back = Base64Decode(text, form);
      // Stops the test here, as a failed result has no bytes to compare below.
      ASSERT_TRUE(back.Ok()) << text << ": " << back.Err().Text();
      EXPECT_EQ(*back, bytesOf(c.in)) << text;
    }
  }
}

TEST(Base64Test, DecodingIsStrict) {
  struct Case {
    std::string text;
    Base64 form;
  };
  // The NUL case passes its length, since a plain literal would end at "Zm" and be refused for
  // missing fill instead.
  const Case cases[] = {
      // Fill missing, short, too long, inside the text, or where the form has none.
      {"Zg", Base64::kStd},
      {"Zg=", Base64::kStd},
      {"Zg===", Base64::kStd},
      {"Z===", Base64::kStd},
      {"====", Base64::kStd},
      {"Zg==Zm8=", Base64::kStd},
      {"Zg==", Base64::kStdRaw},
      {"Zm8=", Base64::kUrlRaw},
      // A lone last character carries no whole byte.
      {"Zm9vY", Base64::kStdRaw},
      {"Zm9vY===", Base64::kStd},
      // Non-zero spare bits in the last character ("Zh" and "Zm9" would also give "f", "fo").
      {"Zh==", Base64::kStd},
      {"Zh", Base64::kStdRaw},
      {"Zm9=", Base64::kUrl},
      {"Zm9", Base64::kUrlRaw},
      // Characters of the other alphabet, white space and line ends.
      {"-_-_", Base64::kStd},
      {"+/+/", Base64::kUrlRaw},
      {"Zm9v\nYg==", Base64::kStd},
      {"Zm9v Yg", Base64::kStdRaw},
      {" Zm9v", Base64::kStdRaw},
      {"Zm9v\r\n", Base64::kStd},
      {std::string("Zm\0v", 4), Base64::kStd},
  };
  for (const Case& c : cases) {
    Result<Bytes> got = Base64Decode(c.text, c.form);
    EXPECT_FALSE(got.Ok()) << c.text << " in form " << static_cast<int>(c.form);
  }
}

TEST(Base64Test, ErrorNamesThePositionNotTheText) {
  // Eight legal characters fill bytes 0 to 7, so the first "!" is at byte 8, counted from zero.
  Result<Bytes> got = Base64Decode("c2VjcmV0!!", Base64::kStdRaw);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Text(),
            "illegal base64 data at input byte 8: a character outside the alphabet");
}

TEST(Base64Test, ThirtyTwoBytesRoundTrip) {
  Bytes key(32);
  // The cast wraps modulo 256: 200, 237, 18 and so on.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 200);
  for (Base64 form : {Base64::kStd, Base64::kStdRaw, Base64::kUrl, Base64::kUrlRaw}) {
    const std::string text = Base64Encode(key, form);
    // Ten groups of three bytes give 40 characters; the two bytes left give three more, and one
    // "=" where the form has fill.
    EXPECT_EQ(text.size(), form == Base64::kStd || form == Base64::kUrl ? 44u : 43u);
    Result<Bytes> back = Base64Decode(text, form);
    ASSERT_TRUE(back.Ok());
    EXPECT_EQ(*back, key);
  }
}

}  // namespace
}  // namespace quarnel::base
