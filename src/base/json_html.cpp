// Escaping "&", "<" and ">" inside the strings of a JSON text as \u escapes, and undoing exactly
// those escapes.
#include "base/json_html.h"

namespace quarnel::base {

namespace {

// The character of a \u escape of "&", "<" or ">" (the four hex digits after "\u"); 0 for
// any other.
char htmlChar(std::string_view hex) {
  if (hex.size() != 4 || hex[0] != '0' || hex[1] != '0') return 0;
  const char c = static_cast<char>(hex[3] | 0x20);  // lower case for the letters
  if (hex[2] == '2' && hex[3] == '6') return '&';
  if (hex[2] == '3' && c == 'c') return '<';
  if (hex[2] == '3' && c == 'e') return '>';
  return 0;
}

}  // namespace

std::string EscapeHtmlInJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '&':
        out += "\\u0026";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UnescapeHtmlInJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 == json.size()) {
      out += c;
      continue;
    }
    // An escape: the pair is copied as it is unless it is one of the three.
    if (json[i + 1] == 'u') {
      if (const char bare = htmlChar(json.substr(i + 2, 4)); bare != 0) {
        out += bare;
        i += 5;
        continue;
      }
    }
    out += c;
    out += json[i + 1];
    ++i;
  }
  return out;
}

}  // namespace quarnel::base
