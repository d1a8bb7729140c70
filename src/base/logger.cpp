#include "base/logger.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/duration.h"
#include "base/quote.h"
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

class DiscardSink : public LogSink {
 public:
  void Write(std::string_view) override {}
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
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// 2026-12-15T07:01:02.345+02:00 in the local zone; "Z" when the offset is zero.
void appendLocalTime(std::string& out, TimePoint t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const auto secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const auto millis = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  out.append(buf, static_cast<std::size_t>(n));
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  const long abs_min = (offset < 0 ? -offset : offset) / 60;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_min / 60,
                    abs_min % 60);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::shared_ptr<LogSink> StderrSink() { return std::make_shared<StderrLogSink>(); }

Logger::Logger() : Logger(StderrSink()) {}

Logger::Logger(std::shared_ptr<LogSink> sink, NowFn now)
    : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->now = std::move(now);
}

Logger Logger::Discard() { return Logger(std::make_shared<DiscardSink>()); }

std::string Logger::Format(Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
  std::string line = "time=";
  appendLocalTime(line, shared_->now());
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
  if (level < Level::kInfo) return;
  std::string line = Format(level, msg, attrs);
  line.push_back('\n');
  std::lock_guard lock(shared_->mu);
  shared_->sink->Write(line);
}

}  // namespace quarnel::base
