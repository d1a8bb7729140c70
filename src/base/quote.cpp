// Quoting a text as Go's %q does, with escapes for characters that cannot be shown and for bytes
// that are not UTF-8.
#include "base/quote.h"

#include <unicode/uchar.h>

#include "base/internal/text_chars.h"
#include "base/utf8.h"

namespace quarnel::base {

// ASCII is settled by range alone: the blank 0x20 counts as shown although its category, a space
// separator, is not in the mask below, and DEL (0x7F) does not.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  constexpr std::uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

namespace {

// Writes the lowest `digits` hex digits of `v`, highest first and padded with zeros: 0x1b gives 1b
// with 2 digits (shifts 4 and 0) and 001b with 4.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      // Just one byte is written here but `d.width` bytes are dropped at the loop's end, so an
      // invalid decode must be one byte wide.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (d.rune == '"' || d.rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (IsPrint(d.rune)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (d.rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // U+0085 is a control too but takes the four-digit form, since \xNN from 80 up stands
          // for a raw byte.
          if (d.rune < 0x20 || d.rune == 0x7F) {
            out += "\\x";
            appendHex(out, d.rune, 2);
          } else if (d.rune < 0x10000) {
            out += "\\u";
            appendHex(out, d.rune, 4);
          } else {
            out += "\\U";
            appendHex(out, d.rune, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace quarnel::base
