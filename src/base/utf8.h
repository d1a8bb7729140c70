// UTF-8 decoding and encoding with Go's rules: a byte that does not start a valid, shortest
// encoding of a scalar value (no surrogates, nothing above U+10FFFF) is one invalid byte, and
// decoding moves on by that one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarnel::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;      // kReplacementChar for an invalid byte
  std::size_t width;  // bytes taken: 1 to 4; 1 for an invalid byte; 0 only for empty input
  bool valid;         // false for an invalid byte (a real U+FFFD in the text is valid)
};

// The first character of `s`.
DecodedRune DecodeRune(std::string_view s);

// How many characters `s` holds, an invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// Whether all of `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);

// Appends the UTF-8 encoding of `r` (a surrogate or a value above U+10FFFF as U+FFFD).
void AppendRune(std::string& out, char32_t r);

}  // namespace quarnel::base
