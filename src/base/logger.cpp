// The logger's line: formatting a record's time, level, message and attributes, quoting where
// needed, and the standard error sink.
#include "base/logger.h"

#include <unistd.h>

#include <cerrno>

#include "base/duration.h"
#include "base/quote.h"
#include "base/time_text.h"
#include "base/utf8.h"

namespace quarnel::base {

namespace {

class StderrLogSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    // One write call per line; only a short write or an interruption makes it continue.
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

// Empty text, a blank, "=", a double quote, a character that cannot be shown or a byte that
// is not UTF-8 make a key or value quoted.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid || d.rune == ' ' || d.rune == '=' || d.rune == '"' || !IsPrint(d.rune)) {
      return true;
    }
    s.remove_prefix(d.width);
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

std::string valueText(const Attr::Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Duration d) const { return DurationText(d); }
    std::string operator()(const std::vector<std::string>& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += list[i];
      }
      out.push_back(']');
      return out;
    }
  };
  return std::visit(Visitor{}, value);
}

const char* levelText(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::shared_ptr<LogSink> StderrSink() { return std::make_shared<StderrLogSink>(); }

Logger::Logger() : Logger(StderrSink()) {}

Logger::Logger(std::shared_ptr<LogSink> sink, WallNowFn now) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->now = std::move(now);
}

// No sink: Log returns before formatting, so a discarded record costs nothing but the call.
Logger Logger::Discard() { return Logger(nullptr); }

std::string Logger::Format(Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
  std::string line = "time=";
  line += FormatRfc3339Local(shared_->now(), Fraction::kMillis);
  line += " level=";
  line += levelText(level);
  line += " msg=";
  appendText(line, msg);
  for (const Attr& attr : attrs) {
    line.push_back(' ');
    appendText(line, attr.key);
    line.push_back('=');
    appendText(line, valueText(attr.value));
  }
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (level < Level::kInfo || shared_->sink == nullptr) return;
  std::string line = Format(level, msg, attrs);
  line.push_back('\n');
  std::lock_guard lock(shared_->mu);
  shared_->sink->Write(line);
}

}  // namespace quarnel::base
