// A variable of the process's environment set (or unset) for one scope, and the value it had
// put back when the scope ends, so that no test leaves it to the tests after it. Not
// thread-safe: make it where no other thread of the test reads the environment.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace quarnel::testing {

class EnvScope {
 public:
  // `value` null: the variable is unset for the scope.
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quarnel::testing
