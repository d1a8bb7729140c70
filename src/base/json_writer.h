// Writing JSON text the way the bridge's peers expect it, byte for byte.
//
// Members come out in the order the caller writes them. Strings are written as Go's
// encoding/json writes them: `\"`, `\\`, \b \f \n \r \t, other control characters as \u00XX
// (lower-case hex), U+2028 and U+2029 as \u2028 and \u2029, each byte that is not valid UTF-8
// as \ufffd; with `escape_html`, also "<", ">" and "&" as \u003c, \u003e and \u0026.
//
// Compact output has no white space. The indented form matches Go's json.MarshalIndent with
// no prefix and two blanks per level: one member or element per line, ": " after a key, and
// "{}" and "[]" for empty containers. No line end follows the last "}" or "]".
//
// A JsonWriter is used from one thread. Calls must form one JSON value: a Key before each
// member's value inside an object, and every Begin matched by its End.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::base {

struct JsonOptions {
  bool escape_html = true;
  bool indent = false;
  // Room taken for the text at the start, by a caller that knows about how long it will be:
  // a text that grows from nothing is copied each time it outgrows its room.
  std::size_t reserve = 0;
};

class JsonWriter {
 public:
  explicit JsonWriter(JsonOptions options = {}) : options_(options) {
    out_.reserve(options_.reserve);
  }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A JSON text that must be valid JSON. Compact output takes it unchanged, byte for byte;
  // the indented form lays it out like the rest (only white space outside strings changes).
  JsonWriter& Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  struct Level {
    bool object;
    std::size_t count = 0;
  };

  // Separator and line break before a key, or before a value that is not a member's.
  void beforeItem();
  void beforeValue();
  void open(char c, bool object);
  void close(char c);
  void newline(std::size_t depth);

  JsonOptions options_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// A value that one component writes into another's document as one JSON value.
using JsonPart = std::function<void(JsonWriter&)>;

// `s` as a JSON string, quotes included, escaped as above.
std::string JsonQuote(std::string_view s, bool escape_html);
void AppendJsonString(std::string& out, std::string_view s, bool escape_html);

}  // namespace quarnel::base
