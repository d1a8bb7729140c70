// Small readers shared by the request, the terms and the payload: whole numbers, JSON strings,
// printable text, good keys and UUIDs.
#include "fiscal/internal/reading.h"

#include "base/json_read.h"
#include "base/utf8.h"

namespace quarnel::fiscal {

namespace {
constexpr std::size_t kLongestWhole = 16;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> whole(std::string_view json) {
  std::string_view s = trimmed(json);
  if (s.empty() || s.size() > kLongestWhole) return std::nullopt;
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Sixteen characters hold at most 16 digits, far within the signed 64-bit range.
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

bool absent(const std::string_view* raw) { return raw == nullptr || *raw == "null"; }

std::optional<std::string> text(std::string_view json) {
  if (json.empty() || json.front() != '"') return std::nullopt;
  return base::JsonStringText(json);
}

bool printable(std::string_view s) {
  if (!base::ValidUtf8(s)) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool goodKey(std::string_view s, std::size_t longest) {
  if (s.empty() || base::RuneCount(s) > longest || !printable(s)) return false;
  // Printable text holds no ASCII white space but the blank; other spaces are characters of
  // their own and count as white space at the ends too.
  const auto white = [](std::string_view part) {
    const base::DecodedRune r = base::DecodeRune(part);
    return r.rune == ' ' || r.rune == 0x85 || r.rune == 0xA0 || r.rune == 0x1680 ||
           (r.rune >= 0x2000 && r.rune <= 0x200A) || r.rune == 0x2028 || r.rune == 0x2029 ||
           r.rune == 0x202F || r.rune == 0x205F || r.rune == 0x3000;
  };
  if (white(s)) return false;
  // The last character: step back over continuation bytes.
  std::size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return !white(s.substr(last));
}

bool isUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quarnel::fiscal
