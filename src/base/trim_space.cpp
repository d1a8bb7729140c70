// Trimming Unicode white space from both ends of a text.
#include "base/trim_space.h"

#include "base/utf8.h"

namespace quarnel::base {

bool IsSpace(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid || !IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  // From the end: find the start of the last character (at most 4 bytes back).
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedRune d = DecodeRune(s.substr(start));
    if (!d.valid || d.width != s.size() - start || !IsSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

}  // namespace quarnel::base
