// The process's time zone set for one scope (a test, a fixture), and the zone it had put back
// when the scope ends, so that no test leaves its zone to the tests after it. Not thread-safe:
// make it where no other thread of the test reads the local time.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace quarnel::testing {

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace quarnel::testing
