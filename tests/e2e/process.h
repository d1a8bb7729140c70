// Programs run as processes for the end-to-end tests, the demo and the road benchmark: the
// program's standard output and error are read as they come, its standard input may be a pipe,
// and its exit is waited for with a time limit. A Process left running is killed (SIGKILL) and
// reaped when it is destroyed. Its output is what it wrote until it ended: descendants that
// outlive it and hold its output open (a daemon, a stuck child) hold up neither `Wait` nor the
// destructor, and what they write after its end is not kept.
//
// A Process is used from one thread; its output is collected by a task of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

namespace quarnel::e2e {

using Env = std::map<std::string, std::string>;

// Whether `text` (a program's output, a log) holds `what`.
inline bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The last line of `text` that holds `what`; empty when none does.
inline std::string LastLineWith(const std::string& text, const std::string& what) {
  const std::size_t at = text.rfind(what);
  if (at == std::string::npos) return "";
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(start, text.find('\n', at) - start);
}

// What the program gets as its standard input.
enum class Stdin {
  kNull,    // /dev/null
  kPipe,    // a pipe, closed by CloseStdin
  kClosed,  // nothing: descriptor 0 is not open
};

class Process {
 public:
  // Starts argv[0] (a path) with the rest as its arguments, this process's environment with
  // `env` laid over it, and `in` as its standard input. Aborts the test program when the
  // program cannot be started.
  Process(const std::vector<std::string>& argv, const Env& env, Stdin in = Stdin::kNull);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  void CloseStdin();

  // Waits until standard output (WaitForOut) or standard error (WaitForErr) holds `text` `n`
  // times; false when the time runs out first. What the program wrote, even before it answered
  // a call, may not be read yet when its answer comes: a line is waited for as for any answer.
  bool WaitForOut(const std::string& text, int n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  bool WaitForErr(const std::string& text, int n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // The first line of standard output, once there is one.
  std::optional<std::string> FirstLine(std::chrono::milliseconds timeout) const;
  std::string Out() const;
  std::string Err() const;
  int CountErr(const std::string& text) const;

  // The exit code (128 + the signal for a process ended by a signal), once all it wrote has
  // been read; none when it has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The descriptors the process holds open now (from /proc).
  int OpenDescriptors() const;
  // The process's threads now (from /proc); 0 once it has ended.
  int Threads() const;
  // The TCP ports the process listens on now, on IPv4 and IPv6 ("127.0.0.1:47611",
  // "[::1]:47611", "0.0.0.0:47611"), sorted: its sockets in /proc matched to the system's
  // listening sockets.
  std::vector<std::string> ListeningSockets() const;
  // Whether every socket the process holds now listens or is connected: none is still being
  // connected, and none is a connection that has ended (or is ending) but that the process has
  // not closed yet.
  bool SocketsSettled() const;
  // What descriptor `fd` of the process refers to ("/dev/null", "pipe:[123]"); empty when it is
  // not open.
  std::string Descriptor(int fd) const;
  // Waits until the process's main thread blocks `sig` (it handles the signal from then on);
  // false when the time runs out first or the process ended.
  bool WaitForBlocked(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // A memory figure of /proc/<pid>/status in KiB: "VmHWM" (peak resident memory so far),
  // "RssAnon" (resident memory of its own, not of files such as shared libraries), ...; 0 once
  // it has ended.
  long MemoryKiB(const std::string& field) const;

 private:
  void read();
  // Waits until `written` (one of the texts) holds `text` `n` times.
  bool waitFor(const std::string& written, const std::string& text, int n,
               std::chrono::milliseconds timeout) const;
  // Tells the reader the process has ended (or is given up): it reads what the pipes hold now
  // and ends.
  void stopReading() const;
  // The inodes of the sockets the process holds now (from /proc).
  std::set<std::string> socketInodes() const;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_ = -1;
  int err_ = -1;
  int stop_ = -1;  // an eventfd: the reader ends once it is written
  std::optional<int> exit_;

  mutable std::mutex mu_;  // guards the texts and drained_
  mutable std::condition_variable cv_;
  std::string out_text_;
  std::string err_text_;
  bool drained_ = false;  // the reader has ended
  std::jthread reader_;
};

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end (killed after `timeout`).
Ran RunToEnd(const std::vector<std::string>& argv, const Env& env,
             std::chrono::milliseconds timeout = std::chrono::seconds(40));

using quarnel::testing::FreePort;
using quarnel::testing::FreePorts;

}  // namespace quarnel::e2e
