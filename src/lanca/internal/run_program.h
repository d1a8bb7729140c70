// Running a helper program of the system: fixed arguments, no shell, its output discarded,
// and a time limit after which it is killed. Any thread may call it.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::lanca::internal {

// Runs `program` with `args` and waits for it, at most `limit`. Errors read "<program> exited
// with status 2", "... was killed by signal 9", "... did not end within 1m0s" or "<program>
// could not be started: <reason>".
base::Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                        base::Duration limit);

}  // namespace quarnel::lanca::internal
