// The three characters that answers to browsers and siblings never carry bare inside JSON
// strings ("&", "<", ">"), for JSON that is only carried: escaping a text spliced into such
// an answer, and undoing exactly that escaping on the side that keeps the text. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::base {

// `json` (valid JSON) with every "&", "<" and ">" written as \u0026, \u003c and \u003e; valid
// JSON holds them only inside strings, so the value stays the same.
std::string EscapeHtmlInJson(std::string_view json);

// `json` (valid JSON) with the escapes \u0026, \u003c and \u003e (any case of hex digits)
// inside strings turned back into "&", "<" and ">"; every other escape is kept as it is. The
// value stays the same, and the bytes are those before EscapeHtmlInJson whenever the text
// held none of these three escapes of its own.
std::string UnescapeHtmlInJson(std::string_view json);

}  // namespace quarnel::base
