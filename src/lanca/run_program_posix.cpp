/*
 * Runs one program to its end, cut off from the standard streams, and turns the way it ended into
 * a status. The calling thread blocks meanwhile: the child is spawned, a poll on its pidfd applies
 * the limit, and waitpid then collects it. Only an exit with status 0 counts as success.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/duration.h"
#include "lanca/internal/run_program.h"

extern char** environ;

namespace quarnel::lanca::internal {

base::Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                        base::Duration limit) {
  // The pointers borrow from `program` and `args`, which outlive the spawn; the list must end with
  // a null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  // No PATH search is made, and the error number is returned, not left in errno.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return base::Error(program + " could not be started: " + std::strerror(spawned));
  }

  bool timed_out = false;
  // A descriptor that becomes readable when the child ends, so the wait can have a limit.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(ms));
    } while (r < 0 && errno == EINTR);
    ::close(pidfd);
    // Zero from poll means the limit passed. SIGKILL cannot be caught, so the wait below still
    // gets its child.
    if (r == 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the status, which would otherwise report the kill above as a plain signal 9.
  if (timed_out) return base::Error(program + " did not end within " + base::DurationText(limit));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::OkStatus();
  if (WIFSIGNALED(status)) {
    return base::Error(program + " was killed by signal " + std::to_string(WTERMSIG(status)));
  }
  return base::Error(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace quarnel::lanca::internal
