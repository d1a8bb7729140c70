// Starting the bridge as the launcher's child on Linux: its input pipe, its environment with
// QUARNEL_LAUNCHER=1, its output pumped line by line, and waiting for and stopping it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/sys_error.h"
#include "update/internal/child.h"

extern char** environ;

namespace quarnel::update {
namespace {

constexpr std::string_view kLauncherVar = "QUARNEL_LAUNCHER=";

// This process's environment with QUARNEL_LAUNCHER=1 in place of any earlier value.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kLauncherVar)) env.emplace_back(*e);
  }
  env.emplace_back(std::string(kLauncherVar) + "1");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Child>> Child::Start(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  std::shared_ptr<base::LogSink> output) {
  // Every launcher end is close-on-exec, so no other child holds it: the input's end then
  // comes exactly when the launcher closes it or ends.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::SysError("pipe", errno);
  int out[2] = {-1, -1};
  if (output && ::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::SysError("pipe", err);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = childEnvironment();
  std::vector<char*> argv = pointers(argv_text);
  std::vector<char*> envp = pointers(env_text);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (output) ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    if (output) ::close(out[0]);
    return base::SysError("start " + program, spawned);
  }
  return std::unique_ptr<Child>(new Child(pid, in[1], out[0], std::move(output)));
}

Child::Child(pid_t pid, int input, int output_fd, std::shared_ptr<base::LogSink> output)
    : pid_(pid), input_(input) {
  if (output) pump_ = std::jthread([this, output_fd, output] { pump(output_fd, output); });
  waiter_ = std::jthread([this] { wait(); });
}

Child::~Child() {
  Stop();
  waiter_.join();
  if (pump_.joinable()) pump_.join();
}

void Child::wait() {
  // Waits without reaping, so that a kill can never reach another process that took the id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  int status = 0;
  base::MutexLock lock(mu_);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ended_ = true;
  ended_cv_.notify_all();
}

void Child::pump(int fd, std::shared_ptr<base::LogSink> output) {
  // Whole lines, so that they do not mix with the launcher's own in a shared sink.
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      output->Write(std::string_view(pending).substr(start, nl + 1 - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) output->Write(pending + "\n");
  ::close(fd);
}

bool Child::WaitUntil(const base::Context& ctx, base::SteadyTime until) {
  base::MutexLock lock(mu_);
  return ctx.WaitUntil(lock, ended_cv_, until, [this]() REQUIRES(mu_) { return ended_; });
}

bool Child::Ended() {
  base::MutexLock lock(mu_);
  return ended_;
}

int Child::Code() {
  base::MutexLock lock(mu_);
  return code_;
}

void Child::Stop() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  const base::Context never = base::Context::Background();
  if (WaitUntil(never, base::SteadyClock::now() + kStopWait)) return;
  {
    base::MutexLock lock(mu_);
    if (!ended_) ::kill(pid_, SIGKILL);  // not reaped yet: the id is still this process's
  }
  while (!WaitUntil(never, base::SteadyClock::now() + std::chrono::hours(1))) {
  }
}

}  // namespace quarnel::update
