// The process's time zone set for one test and put back afterwards, so that a test that needs
// a zone of its own ("Europe/Athens") leaves the next test the zone it found. Not thread-safe:
// make it before the threads of the test start.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace quarnel::testing {

class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quarnel::testing
