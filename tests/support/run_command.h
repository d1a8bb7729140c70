// Running a shell command line from a test (pipes, redirections and all), standard error read
// back with standard output. Any thread may call it; each call waits for its own command.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace quarnel::testing {

struct Ran {
  int status = -1;  // the exit status; -1 when the shell did not start or did not exit
  std::string out;
};

// Runs `command` through the shell, standard error with standard output.
inline Ran RunCommand(const std::string& command) {
  Ran ran;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return ran;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) ran.out.append(buf, n);
  const int status = ::pclose(p);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace quarnel::testing
