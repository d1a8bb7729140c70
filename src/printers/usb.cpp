// Cleaning a USB serial number: ill-formed UTF-8 as "?", control and format characters dropped, and
// a blank result empty.
#include <unicode/uchar.h>

#include "base/utf8.h"
#include "printers/config.h"

namespace quarnel::printers {

namespace {

struct Range {
  unsigned char lo, hi;
};

// The byte ranges a well-formed sequence with this lead byte takes after it (Unicode table 3-7);
// an empty list for a byte that cannot lead.
std::vector<Range> continuationsOf(unsigned char lead) {
  constexpr Range kAny{0x80, 0xBF};
  if (lead >= 0xC2 && lead <= 0xDF) return {kAny};
  if (lead == 0xE0) return {{0xA0, 0xBF}, kAny};
  if (lead == 0xED) return {{0x80, 0x9F}, kAny};
  if (lead >= 0xE1 && lead <= 0xEF) return {kAny, kAny};
  if (lead == 0xF0) return {{0x90, 0xBF}, kAny, kAny};
  if (lead == 0xF4) return {{0x80, 0x8F}, kAny, kAny};
  if (lead >= 0xF1 && lead <= 0xF3) return {kAny, kAny, kAny};
  return {};
}

// How many bytes at `i` form a well-formed sequence (`whole` set), or else the length of the
// maximal subpart of an ill-formed one: the lead byte and what could still continue it.
std::size_t sequenceAt(std::string_view s, std::size_t i, bool& whole) {
  auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    whole = true;
    return 1;
  }
  std::vector<Range> next = continuationsOf(lead);
  std::size_t n = 1;
  for (const Range& r : next) {
    if (i + n >= s.size()) break;
    auto b = static_cast<unsigned char>(s[i + n]);
    if (b < r.lo || b > r.hi) break;
    ++n;
  }
  whole = !next.empty() && n == next.size() + 1;
  return n;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0' || c == '\v';
}

}  // namespace

std::string USBSerialNumberOf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool whole = false;
    std::size_t n = sequenceAt(text, i, whole);
    if (!whole) {
      out += '?';
    } else {
      std::string_view seq = text.substr(i, n);
      auto category = static_cast<UCharCategory>(u_charType(base::DecodeRune(seq).rune));
      if (category != U_CONTROL_CHAR && category != U_FORMAT_CHAR) out.append(seq);
    }
    i += n;
  }
  std::size_t first = 0;
  while (first < out.size() && blank(out[first])) ++first;
  if (first == out.size()) return "";
  return out;
}

}  // namespace quarnel::printers
