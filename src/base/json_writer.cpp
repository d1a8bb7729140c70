// The JSON writer: strings escaped as Go writes them, compact and indented output, and raw JSON
// spliced in.
#include "base/json_writer.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <iterator>

#include "base/internal/text_chars.h"
#include "base/utf8.h"

namespace quarnel::base {

namespace {

// Which bytes a string takes as they are (ASCII that needs no escape), with and without the
// escapes of "<", ">" and "&". Bytes from 0x80 on start UTF-8 sequences, looked at one by one.
constexpr std::array<bool, 256> plainBytes(bool escape_html) {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) {
    plain[b] = b != '"' && b != '\\' && !(escape_html && (b == '<' || b == '>' || b == '&'));
  }
  return plain;
}
constexpr std::array<bool, 256> kPlain = plainBytes(false);
constexpr std::array<bool, 256> kPlainHtml = plainBytes(true);

// The escape of an ASCII byte that a string does not take as it is.
void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
  }
}

template <typename Number>
void appendNumber(std::string& out, Number v) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(std::begin(digits), std::end(digits), v);
  out.append(digits, end.ptr);
}

// Copies the JSON string that starts at json[i] (a double quote) and returns the index past it.
std::size_t copyString(std::string& out, std::string_view json, std::size_t i) {
  const std::size_t start = i++;
  while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
  i = std::min(i + 1, json.size());
  out.append(json.substr(start, i - start));
  return i;
}

// Lays out valid JSON text as the indented form does, starting at `depth`.
void appendIndented(std::string& out, std::string_view json, std::size_t depth) {
  auto newline = [&](std::size_t d) {
    out.push_back('\n');
    out.append(2 * d, ' ');
  };
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '"') {
      i = copyString(out, json, i);
    } else if (c == '{' || c == '[') {
      out.push_back(c);
      std::size_t j = i + 1;
      while (j < json.size() && isSpace(json[j])) ++j;
      if (j < json.size() && (json[j] == '}' || json[j] == ']')) {
        out.push_back(json[j]);
        i = j + 1;
      } else {
        newline(++depth);
        ++i;
      }
    } else if (c == '}' || c == ']') {
      newline(--depth);
      out.push_back(c);
      ++i;
    } else if (c == ',') {
      out.push_back(',');
      newline(depth);
      ++i;
    } else if (c == ':') {
      out += ": ";
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

// `s` quoted, then `after` (a key's colon). Each append to the text checks its capacity: a short
// string that needs no escape, as keys and most values are, goes out with its quotes and
// `after` in one append.
void appendQuoted(std::string& out, std::string_view s, bool escape_html, std::string_view after) {
  const auto& plain = escape_html ? kPlainHtml : kPlain;
  std::size_t i = 0;
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  char whole[128];
  if (i == s.size() && s.size() + 2 + after.size() <= sizeof whole) {
    whole[0] = '"';
    std::memcpy(whole + 1, s.data(), s.size());
    whole[s.size() + 1] = '"';
    std::memcpy(whole + s.size() + 2, after.data(), after.size());
    out.append(whole, s.size() + 2 + after.size());
    return;
  }
  out.push_back('"');
  // Bytes that stay as they are go out a run at a time, up to the next one that does not.
  std::size_t run = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (plain[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.data() + run, i - run);
      appendEscape(out, b);
      run = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.valid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += d.width;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += !d.valid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    i += d.width;
    run = i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
  out.append(after);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  appendQuoted(out, s, escape_html, {});
}

std::string JsonQuote(std::string_view s, bool escape_html) {
  std::string out;
  AppendJsonString(out, s, escape_html);
  return out;
}

void JsonWriter::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::beforeItem() {
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.count++ > 0) out_.push_back(',');
  if (options_.indent) newline(levels_.size());
}

void JsonWriter::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  assert(levels_.empty() || !levels_.back().object);
  beforeItem();
}

void JsonWriter::open(char c, bool object) {
  beforeValue();
  out_.push_back(c);
  levels_.push_back({object});
}

void JsonWriter::close(char c) {
  assert(!levels_.empty() && !after_key_);
  const bool empty = levels_.back().count == 0;
  levels_.pop_back();
  if (options_.indent && !empty) newline(levels_.size());
  out_.push_back(c);
}

JsonWriter& JsonWriter::BeginObject() {
  open('{', true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  open('[', false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  beforeItem();
  appendQuoted(out_, key, options_.escape_html, options_.indent ? ": " : ":");
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s, options_.escape_html, {});
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  beforeValue();
  appendNumber(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue();
  if (options_.indent) {
    appendIndented(out_, json, levels_.size());
  } else {
    out_.append(json);
  }
  return *this;
}

}  // namespace quarnel::base
