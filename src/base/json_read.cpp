#include "base/json_read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <exception>
#include <limits>

#include "base/internal/text_chars.h"

namespace quarnel::base {

namespace {

// The index past the JSON string that starts at text[i] (a double quote) in valid JSON.
std::size_t skipString(std::string_view text, std::size_t i) {
  ++i;
  while (text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i + 1;
}

// The index past the JSON value that starts at text[i] in valid JSON.
std::size_t skipValue(std::string_view text, std::size_t i) {
  if (text[i] == '"') return skipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    std::size_t depth = 0;
    do {
      const char c = text[i];
      if (c == '"') {
        i = skipString(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
    } while (depth > 0);
    return i;
  }
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The text with the four digits of every "\u" escape in D800-DFFF written as FFFD: of the same
// length and shape, so that every span of it is a span of the text, and valid JSON exactly when
// the text is valid but for its surrogate escapes.
std::string withoutSurrogates(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '"') {
      in_string = !in_string;
    } else if (in_string && out[i] == '\\' && i + 1 < out.size()) {
      // D800-DFFF: "d" and a second digit from 8 up.
      const bool surrogate =
          out[i + 1] == 'u' && i + 5 < out.size() && (out[i + 2] == 'd' || out[i + 2] == 'D') &&
          std::string_view("89abcdefABCDEF").find(out[i + 3]) != std::string_view::npos &&
          isHex(out[i + 4]) && isHex(out[i + 5]);
      if (surrogate) out.replace(i + 2, 4, "FFFD");
      ++i;  // the escaped character is never a quote that ends the string
    }
  }
  return out;
}

// The text a reader checks: the text itself, or its copy without surrogate escapes.
std::string_view checkedText(std::string_view text, LoneSurrogates halves, std::string& copy) {
  if (halves == LoneSurrogates::kRefused) return text;
  copy = withoutSurrogates(text);
  return copy;
}

// A reader that keeps nothing: checking a text costs no memory however large it is.
struct Checker {
  using string_view = boost::json::string_view;
  using error_code = boost::json::error_code;
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Whether the text is one JSON text, with ParseJson's errors, keeping nothing of it.
Status checkWhole(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  boost::json::basic_parser<Checker> parser(options);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Error("invalid JSON at byte " + std::to_string(used) + ": " + ec.message());
  if (skipSpace(text, used) != text.size()) {
    return Error("invalid JSON at byte " + std::to_string(used) + ": extra data");
  }
  return OkStatus();
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  try {
    boost::json::parser parser({}, options);
    boost::json::error_code ec;
    const std::size_t used = parser.write(text.data(), text.size(), ec);
    if (ec) {
      return Error("invalid JSON at byte " + std::to_string(used) + ": " + ec.message());
    }
    return parser.release();
  } catch (const std::exception&) {
    // Only limits of the library (sizes, memory) throw; their texts hold no input either.
    return Error("the JSON text is too large to read");
  }
}

Result<std::string> CompactJson(std::string_view text) {
  QUARNEL_RETURN_IF_ERROR(ParseJson(text));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      const std::size_t end = skipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(text[i])) out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

Status CheckJson(std::string_view text, LoneSurrogates halves) {
  std::string copy;
  return checkWhole(checkedText(text, halves, copy));
}

Result<std::vector<RawMember>> ScanObject(std::string_view text, LoneSurrogates halves) {
  std::string copy;
  const std::string_view checked = checkedText(text, halves, copy);
  QUARNEL_RETURN_IF_ERROR(checkWhole(checked));
  std::size_t i = skipSpace(text, 0);
  if (text[i] != '{') return Error("the JSON text is not an object");
  std::vector<RawMember> members;
  ++i;  // past "{"
  for (;;) {
    i = skipSpace(text, i);
    if (text[i] == '}') break;
    if (text[i] == ',') i = skipSpace(text, i + 1);
    const std::size_t key_end = skipString(text, i);
    // The key's text is valid JSON on its own; the reader undoes its escapes.
    QUARNEL_ASSIGN_OR_RETURN(boost::json::value key, ParseJson(checked.substr(i, key_end - i)));
    i = skipSpace(text, key_end) + 1;  // past ":"
    i = skipSpace(text, i);
    const std::size_t value_end = skipValue(text, i);
    members.push_back({std::string(key.as_string()), text.substr(i, value_end - i)});
    i = value_end;
  }
  return members;
}

Result<std::vector<std::string_view>> ScanArray(std::string_view text, LoneSurrogates halves) {
  QUARNEL_RETURN_IF_ERROR(CheckJson(text, halves));
  std::size_t i = skipSpace(text, 0);
  if (text[i] != '[') return Error("the JSON text is not an array");
  std::vector<std::string_view> elements;
  ++i;  // past "["
  for (;;) {
    i = skipSpace(text, i);
    if (text[i] == ']') break;
    if (text[i] == ',') i = skipSpace(text, i + 1);
    const std::size_t end = skipValue(text, i);
    elements.push_back(text.substr(i, end - i));
    i = end;
  }
  return elements;
}

const std::string_view* FindMember(const std::vector<RawMember>& members, std::string_view key) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

bool WholeNumber(const boost::json::value& value, std::int64_t& out) {
  if (value.is_int64()) {
    out = value.get_int64();
    return true;
  }
  if (value.is_uint64() &&
      value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value.get_uint64());
    return true;
  }
  return false;
}

}  // namespace quarnel::base
