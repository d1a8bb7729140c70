// Base64 encoding and strict decoding in the four forms, with a decoding table for each alphabet
// and errors that name the offending position.
#include "base/base64.h"

#include <array>

namespace quarnel::base {

namespace {

// A character's position is its 6-bit value. The two alphabets differ only at 62 and 63.
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(Base64 form) { return form == Base64::kUrl || form == Base64::kUrlRaw; }
bool isPadded(Base64 form) { return form == Base64::kStd || form == Base64::kUrl; }

// Character to its 6-bit value, or -1.
constexpr std::array<std::int8_t, 256> decodeTable(const char* alphabet) {
  // Filled with -1 first, because 0 is a real value, that of "A".
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kStdTable = decodeTable(kStdAlphabet);
constexpr auto kUrlTable = decodeTable(kUrlAlphabet);

// Positions count from 0.
Error badAt(std::size_t pos, const char* what) {
  return Error("illegal base64 data at input byte " + std::to_string(pos) + ": " + what);
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> bytes, Base64 form) {
  const char* alphabet = isUrl(form) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The raw forms may use
  // fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. The single byte 0x41 gives 16 and 16, so "QQ", and
    // "==" follows in a padded form.
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (isPadded(form)) out.append(3 - rest, '=');
  }
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64 form) {
  return Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      form);
}

Result<Bytes> Base64Decode(std::string_view text, Base64 form) {
  const auto& table = isUrl(form) ? kUrlTable : kStdTable;
  std::size_t data_len = text.size();
  if (isPadded(form)) {
    // Six characters are reported at 6 / 4 * 4 = 4, where the incomplete group begins.
    if (text.size() % 4 != 0)
      return badAt(text.size() / 4 * 4, "the text is not whole groups of four");
    // At most two "=", only at the very end.
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  } else if (data_len % 4 == 1) {
    // One character carries 6 bits, too few for a byte.
    return badAt(data_len - 1, "a lone character ends the text");
  }
  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(text[i])];
    // This also catches "=" anywhere but in the stripped padding, and in the raw forms everywhere.
    if (v < 0) return badAt(i, "a character outside the alphabet");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so `acc` cannot overflow and holds just the spare
      // bits at the end.
      acc &= (1u << bits) - 1;
    }
  }
  // Strict, so that each byte string has one spelling per form: "QQ" decodes to 0x41, while "QR"
  // leaves the spare bits 0001 and is refused at position 1. Empty text leaves `acc` at 0 and
  // never reaches the subtraction.
  if (acc != 0) return badAt(data_len - 1, "non-zero spare bits");
  return out;
}

}  // namespace quarnel::base
