// Decoding one UTF-8 character with Go's rules, counting characters, checking a text and encoding a
// character.
#include "base/utf8.h"

namespace quarnel::base {

DecodedRune DecodeRune(std::string_view s) {
  // Width 1 keeps loops that advance by the width moving past bad input. Only empty input gives
  // width 0, so such loops must test for empty first.
  constexpr DecodedRune kInvalid{kReplacementChar, 1, false};
  if (s.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t width;
  char32_t r;
  // The bounds of the second byte rule out overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    // 0xE0 followed by a byte below 0xA0 would encode a value under 0x800, which fits in two
    // bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // 0xED followed by 0xA0 or more would reach 0xD800, the first surrogate.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < width) return kInvalid;
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // A failure takes only the first byte, so the bytes after it are decoded afresh: E2 28 A1
    // yields an invalid byte, "(" and another invalid byte.
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kInvalid;
    // For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, width, true};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing before the length is chosen makes these values take the three-byte branch, as EF BF
  // BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace quarnel::base
