// The bridge's logger: one text line per record, `time`, `level`, `msg`, then the record's
// attributes in the caller's order, as key=value pairs separated by blanks.
//
//   time=2026-12-15T07:01:02.345+02:00 level=WARN msg="the printer is out of paper" printer=p1
//
// `time` has milliseconds and the local zone's offset ("Z" for UTC). A key or value is written
// bare unless it is empty or holds a blank, "=", a double quote, a character that cannot be
// shown or bytes that are not UTF-8; then it is quoted as `Quote` does. A list value is its
// elements between "[" and "]" separated by blanks, quoted as one value. An error's value is
// its text; a duration's is Go's duration text. Records below INFO are not written.
//
// A Logger is a cheap handle; copies share one sink. Lines are written whole, one at a time,
// under the sink's lock, so a Logger may be used from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::base {

// One attribute of a log record.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, Duration,
                             std::vector<std::string>>;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const Error& v) : key(std::move(k)), value(v.Text()) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> v)
      : key(std::move(k)), value(std::chrono::duration_cast<Duration>(v)) {}
  Attr(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  template <typename Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>,
                                           int> = 0>
  Attr(std::string k, Int v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<Int>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }

  std::string key;
  Value value;
};

enum class Level { kDebug, kInfo, kWarn, kError };

// Where whole lines go. Write is called under the logger's lock with one line, line end
// included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Standard error, written with one write call per line.
std::shared_ptr<LogSink> StderrSink();

class Logger {
 public:
  // A logger writing to standard error.
  Logger();
  // With no sink, the logger writes nothing (as Discard's does).
  explicit Logger(std::shared_ptr<LogSink> sink, WallNowFn now = WallNow());

  // A logger that writes nothing and formats nothing.
  static Logger Discard();

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // The line Log would write, without its line end (for tests and for sinks of other kinds).
  std::string Format(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;

 private:
  struct Shared {
    std::mutex mu;  // guards writes to sink
    std::shared_ptr<LogSink> sink;
    WallNowFn now;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarnel::base
