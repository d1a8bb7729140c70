// One bridge process started by the launcher: its standard input is a pipe whose writing end
// only the launcher holds (closing it is the bridge's orderly stop), QUARNEL_LAUNCHER=1 is in
// its environment in place of any earlier value, and its output goes to the launcher's own or
// is pumped, line by line, into a sink.
//
// A task waits for the process and tells its end; another pumps its output. Both are joined
// when the Child goes, which stops the process first. Any thread may wait for the end; `Stop`
// and the destructor belong to the owner.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"

namespace quarnel::update {

class Child {
 public:
  // How long an orderly stop may take before the process is killed.
  static constexpr base::Duration kStopWait = std::chrono::seconds(30);

  // Starts `program` with `args`; its output goes to `output`, or to this process's standard
  // output and error when none. Errors: making the pipes, or starting the process.
  static base::Result<std::unique_ptr<Child>> Start(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::shared_ptr<base::LogSink> output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the process ended (true), `until` passed or `ctx` ended (false).
  bool WaitUntil(const base::Context& ctx, base::SteadyTime until) EXCLUDES(mu_);
  bool Ended() EXCLUDES(mu_);
  // The exit code once ended; -1 when it did not end with an exit status (a signal).
  int Code() EXCLUDES(mu_);

  // Closes the process's input, waits kStopWait for it to end, then kills it and waits. Once
  // it has ended, returns at once.
  void Stop() EXCLUDES(mu_);

 private:
  Child(pid_t pid, int input, int output_fd, std::shared_ptr<base::LogSink> output);
  void wait();
  void pump(int fd, std::shared_ptr<base::LogSink> output);

  const pid_t pid_;
  int input_;  // the writing end of the process's standard input; -1 once closed
  base::Mutex mu_;
  std::condition_variable_any ended_cv_;
  bool ended_ GUARDED_BY(mu_) = false;  // the process ended and was reaped
  int code_ GUARDED_BY(mu_) = -1;
  std::jthread pump_;
  std::jthread waiter_;  // last: it starts once everything it uses is made
};

}  // namespace quarnel::update
