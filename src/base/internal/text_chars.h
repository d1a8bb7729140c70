// Characters that more than one of base's text readers and writers classify or write: one
// definition for all of them. Constants and pure functions.
#pragma once

namespace quarnel::base {

// The hexadecimal digits in lower case, indexed by their value.
inline constexpr char kHex[] = "0123456789abcdef";

// JSON's insignificant whitespace: space, tab, line feed and carriage return.
constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace quarnel::base
