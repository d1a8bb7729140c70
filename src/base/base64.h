// Base64 in its four forms (RFC 4648): the standard and the URL-safe alphabet, each with or
// without "=" fill. Reading is strict: the text must be exactly what Encode writes for some
// bytes, so characters outside the alphabet (line ends included), fill where the form has none
// or missing or misplaced fill, and non-zero spare bits in the last character are all refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace quarnel::base {

enum class Base64 {
  kStd,     // "+/", with "=" fill
  kStdRaw,  // "+/", without fill
  kUrl,     // "-_", with "=" fill
  kUrlRaw,  // "-_", without fill
};

std::string Base64Encode(std::span<const std::uint8_t> bytes, Base64 form);
std::string Base64Encode(std::string_view bytes, Base64 form);

// The error texts name the position of the fault, never the text itself.
Result<Bytes> Base64Decode(std::string_view text, Base64 form);

}  // namespace quarnel::base
