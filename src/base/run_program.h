// Running a helper program of the system: fixed arguments and no shell, standard input from
// /dev/null, standard output (and, when asked, standard error) read back, a time limit after
// which the program is killed, and the caller's cancellation, which kills it too. Any thread
// may call it; each call waits for its own program.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quarnel::base {

struct RunOptions {
  Duration limit = std::chrono::seconds(15);
  // Standard error is read into the output with standard output; else it is discarded.
  bool with_errors = true;
};

// How a program that ran to its end ended.
struct Ran {
  std::string program;
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
  // What it wrote, the first kMaxOutput bytes of it.
  std::string output;

  static constexpr std::size_t kMaxOutput = 64 * 1024;

  // No error for exit status 0; else "<program> exited with status 2" or "<program> was
  // killed by signal 9".
  Status Check() const;
};

// Runs `program` (a path, or a bare name looked up on PATH) with `args`. Errors: "<program>
// could not be started: <reason>", "<program> did not end within 15s" and "<program> was
// stopped: context canceled" (the program is killed in both).
Result<Ran> RunProgram(const Context& ctx, const std::string& program,
                       const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace quarnel::base
