// Strict JSON reading with the bridge's limits: the checks that keep nothing of the text, repeated
// keys, and the raw spans of an object's members and an array's elements.
#include "base/json_read.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parser.hpp>
#include <exception>
#include <limits>
#include <unordered_set>

#include "base/internal/text_chars.h"
#include "base/utf8.h"

namespace quarnel::base {

namespace {

// The index past the JSON string that starts at text[i] (a double quote) in valid JSON. The
// skips stay within the text whatever it holds, at worst ending at its end.
std::size_t skipString(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i + 1, text.size());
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
    } while (depth > 0 && i < text.size());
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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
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
      if (const int v = JsonUnicodeEscape(out, i); v >= 0xD800 && v <= 0xDFFF) {
        out.replace(i + 2, 4, "FFFD");
      }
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

// A reader that keeps nothing but the keys of the objects open, to find a key one of them
// repeats.
struct KeyWatch : Checker {
  bool on_object_begin(error_code&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    open.pop_back();
    return true;
  }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    key.append(part.data(), part.size());
    return true;
  }
  bool on_key(string_view last, std::size_t, error_code&) {
    key.append(last.data(), last.size());
    if (!open.back().insert(key).second && !repeated) repeated = key;
    key.clear();
    return true;
  }

  std::vector<std::unordered_set<std::string>> open;
  std::string key;
  std::optional<std::string> repeated;
};

// What every reader here is told: strict JSON, nesting to kJsonMaxDepth; with `any_bytes`,
// strings may hold bytes that are not UTF-8.
boost::json::parse_options readerOptions(bool any_bytes = false) {
  boost::json::parse_options options;
  options.max_depth = kJsonMaxDepth;
  options.allow_invalid_utf8 = any_bytes;
  return options;
}

// Whether the text is one JSON text, with ParseJson's errors, keeping nothing of it.
Status checkWhole(std::string_view text, bool any_bytes = false) {
  boost::json::basic_parser<Checker> parser(readerOptions(any_bytes));
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Error("invalid JSON at byte " + std::to_string(used) + ": " + ec.message());
  if (skipSpace(text, used) != text.size()) {
    return Error("invalid JSON at byte " + std::to_string(used) + ": extra data");
  }
  return OkStatus();
}

// The members of an object text that a reader found valid, as it reads `checked` (the text,
// or its copy without surrogate escapes: of the same shape). Each step stays within the text
// and stops at what an object cannot hold there, so that a text that was not checked after all
// is at worst misread, never read past its end.
Result<std::vector<RawMember>> membersOf(std::string_view text, std::string_view checked) {
  // Built only when refusing: most texts read here are objects.
  const auto not_object = [] { return Error("the JSON text is not an object"); };
  std::size_t i = skipSpace(text, 0);
  if (i == text.size() || text[i] != '{') return not_object();
  std::vector<RawMember> members;
  members.reserve(8);  // most objects read here have a few members
  ++i;  // past "{"
  for (;;) {
    i = skipSpace(text, i);
    if (i < text.size() && text[i] == '}') break;
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
    if (i == text.size() || text[i] != '"') return not_object();
    const std::size_t key_end = skipString(text, i);
    // The key's text is a JSON string on its own.
    std::optional<std::string> key = JsonStringText(checked.substr(i, key_end - i));
    if (!key) return not_object();
    i = skipSpace(text, key_end);
    if (i == text.size() || text[i] != ':') return not_object();
    i = skipSpace(text, i + 1);
    if (i == text.size()) return not_object();
    const std::size_t value_end = skipValue(text, i);
    members.push_back({std::move(*key), text.substr(i, value_end - i)});
    i = value_end;
  }
  return members;
}

// The elements of an array text that a reader found valid, within the text as above.
Result<std::vector<std::string_view>> elementsOf(std::string_view text) {
  const auto not_array = [] { return Error("the JSON text is not an array"); };
  std::size_t i = skipSpace(text, 0);
  if (i == text.size() || text[i] != '[') return not_array();
  std::vector<std::string_view> elements;
  ++i;  // past "["
  for (;;) {
    i = skipSpace(text, i);
    if (i < text.size() && text[i] == ']') break;
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
    if (i == text.size()) return not_array();
    const std::size_t end = skipValue(text, i);
    elements.push_back(text.substr(i, end - i));
    i = end;
  }
  return elements;
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text) {
  try {
    boost::json::parser parser({}, readerOptions());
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

std::optional<std::string> JsonStringText(std::string_view json) {
  // A string without escapes is the bytes between its quotes, when they are valid UTF-8 and
  // hold no control character: that is most strings, read here without a parser.
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') {
    const std::string_view inner = json.substr(1, json.size() - 2);
    bool plain = true;
    bool ascii = true;
    for (char c : inner) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || c == '"' || c == '\\') {
        plain = false;
        break;
      }
      ascii = ascii && b < 0x80;
    }
    if (plain && (ascii || ValidUtf8(inner))) return std::string(inner);
  }
  Result<boost::json::value> value = ParseJson(json);
  if (!value.Ok() || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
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

Status CheckJsonShape(std::string_view text) {
  if (checkWhole(text, /*any_bytes=*/true).Ok()) return OkStatus();
  // The reader stops at half a surrogate pair: only then is the text copied without them.
  return checkWhole(withoutSurrogates(text), /*any_bytes=*/true);
}

int JsonUnicodeEscape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int v = 0;
  for (const char c : text.substr(at + 2, 4)) {
    if (!isHex(c)) return -1;
    v = v << 4 | hexValue(c);
  }
  return v;
}

std::string DropInvalidInJsonString(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    const int v = JsonUnicodeEscape(json, i);
    if (v >= 0xD800 && v <= 0xDBFF) {
      const int low = JsonUnicodeEscape(json, i + 6);
      const bool paired = low >= 0xDC00 && low <= 0xDFFF;
      if (paired) out.append(json.substr(i, 12));
      i += paired ? 12 : 6;
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      i += 6;
    } else if (json[i] == '\\') {
      // Any other escape, kept whole: its second character is never taken for a quote.
      out.append(json.substr(i, std::min<std::size_t>(2, json.size() - i)));
      i += 2;
    } else {
      const DecodedRune r = DecodeRune(json.substr(i));
      if (r.valid) out.append(json.substr(i, r.width));
      i += r.width;
    }
  }
  return out;
}

std::optional<std::string> RepeatedKey(std::string_view text) {
  boost::json::basic_parser<KeyWatch> parser(readerOptions());
  boost::json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  return parser.handler().repeated;
}

Result<std::vector<RawMember>> ScanObject(std::string_view text, LoneSurrogates halves) {
  std::string copy;
  const std::string_view checked = checkedText(text, halves, copy);
  QUARNEL_RETURN_IF_ERROR(checkWhole(checked));
  return membersOf(text, checked);
}

Result<std::vector<RawMember>> ScanCheckedObject(std::string_view value) {
  return membersOf(value, value);
}

Result<std::vector<std::string_view>> ScanArray(std::string_view text, LoneSurrogates halves) {
  QUARNEL_RETURN_IF_ERROR(CheckJson(text, halves));
  return elementsOf(text);
}

Result<std::vector<std::string_view>> ScanCheckedArray(std::string_view value) {
  return elementsOf(value);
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
