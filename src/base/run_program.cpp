// Running a system helper program as a child process: its output read through pipes, the time limit
// and the caller's cancellation killing it, and its exit status.
#include "base/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/duration.h"
#include "base/sys_error.h"
#include "base/wake_fd.h"

extern char** environ;

namespace quarnel::base {
namespace {

// Without a descriptor for the child's end (older kernels) the wait looks this often.
constexpr auto kLookEvery = std::chrono::milliseconds(50);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads what is there without blocking; false at the end of the output or on an error.
bool readSome(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = Ran::kMaxOutput - std::min(out.size(), Ran::kMaxOutput);
      out.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// Whether the child has ended; its status in `status`.
bool reaped(pid_t pid, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    return r == pid || r < 0;
  }
}

void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Status Ran::Check() const {
  if (signal != 0) return Error(program + " was killed by signal " + std::to_string(signal));
  if (exit_code != 0) return Error(program + " exited with status " + std::to_string(exit_code));
  return OkStatus();
}

Result<Ran> RunProgram(const Context& ctx, const std::string& program,
                       const std::vector<std::string>& args, const RunOptions& options) {
  QUARNEL_ASSIGN_OR_RETURN(WakeFd wake, WakeFd::Open());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
  Fd out(pipe_fds[0]);
  Fd child_end(pipe_fds[1]);
  // Only this end waits in poll; the program's end blocks as a pipe's writer expects.
  if (::fcntl(out.Get(), F_SETFL, O_NONBLOCK) != 0) return SysError("fcntl", errno);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, child_end.Get(), STDOUT_FILENO);
  if (options.with_errors) {
    posix_spawn_file_actions_adddup2(&actions, child_end.Get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  child_end.Close();
  if (spawned != 0) return Error(program + " could not be started: " + SysReason(spawned));

  // Readable once the child has ended, so that a program that leaves its output open to a
  // child of its own is not waited for past its end.
  Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const CancelCallback on_cancel = ctx.OnCancel([&wake] { wake.Signal(); });
  const SteadyTime deadline = SteadyClock::now() + options.limit;
  Ran ran;
  ran.program = program;
  int status = 0;
  for (;;) {
    if (reaped(pid, status)) break;
    if (ctx.Done()) {
      killAndReap(pid);
      return Error(program + " was stopped: " + ctx.Err().Text());
    }
    const SteadyTime now = SteadyClock::now();
    if (now >= deadline) {
      killAndReap(pid);
      return Error(program + " did not end within " + DurationText(options.limit));
    }
    Duration wait = deadline - now;
    if (ended.Get() < 0) wait = std::min<Duration>(wait, kLookEvery);
    pollfd fds[3] = {{wake.Fd(), POLLIN, 0}, {ended.Get(), POLLIN, 0}, {out.Get(), POLLIN, 0}};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (::poll(fds, 3, static_cast<int>(ms)) < 0 && errno != EINTR) {
      const int err = errno;
      killAndReap(pid);
      return SysError("poll", err);
    }
    if (fds[2].revents != 0 && !readSome(out.Get(), ran.output)) out.Close();
  }
  if (out.Get() >= 0) readSome(out.Get(), ran.output);
  if (WIFSIGNALED(status)) {
    ran.signal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    ran.exit_code = WEXITSTATUS(status);
  }
  return ran;
}

}  // namespace quarnel::base
