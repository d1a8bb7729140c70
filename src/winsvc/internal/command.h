// Running a program to its end and reading its standard output (standard error is passed
// through). On the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::winsvc {

struct Ran {
  int code = -1;  // -1: ended by a signal
  std::string out;
};

// Runs argv[0] (looked up on PATH) with the rest. Error: it could not be started.
base::Result<Ran> runCommand(const std::vector<std::string>& argv);

}  // namespace quarnel::winsvc
