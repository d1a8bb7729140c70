// The small readers the request, the terms and the payload share: whole numbers from a JSON
// value's own text, texts of a JSON value, good keys, printable text, UUIDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"

namespace quarnel::fiscal {

// A whole number read from a JSON value's own text: at most 16 characters after trimming white
// space, an optional "-" and then digits only; none for a string, a fraction, an exponent, "+",
// true, false or null. "-0" reads as 0.
std::optional<std::int64_t> whole(std::string_view json);

// Whether a raw member is absent or null.
bool absent(const std::string_view* raw);

// The text of a raw JSON string; none when it is not one.
std::optional<std::string> text(std::string_view json);


// Valid UTF-8 with no character below U+0020 and no U+007F.
bool printable(std::string_view s);

// Not empty, at most `longest` characters, no white space at either end, printable.
bool goodKey(std::string_view s, std::size_t longest);

// 8-4-4-4-12 hexadecimal digits of either case.
bool isUUID(std::string_view s);

// ASCII letters lowered.
std::string lowered(std::string_view s);

// White space (space, tab, line feed, carriage return) trimmed at both ends.
std::string_view trimmed(std::string_view s);

}  // namespace quarnel::fiscal
