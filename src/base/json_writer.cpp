#include "base/json_writer.h"

#include <cassert>

#include "base/internal/text_chars.h"
#include "base/utf8.h"

namespace quarnel::base {

namespace {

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

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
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
          if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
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
  AppendJsonString(out_, key, options_.escape_html);
  out_ += options_.indent ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s, options_.escape_html);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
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
