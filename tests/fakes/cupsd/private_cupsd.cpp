/*
 * Builds a private folder, writes cupsd's two configuration files into it, starts cupsd as a child
 * and polls its Unix socket until a connection succeeds. The object owns both the folder and the
 * child, so a failed start is cleaned up by the same destructor as a finished test. The queue
 * calls become CUPS command lines passed to `Run`, and those commands find this scheduler through
 * the CUPS_SERVER variable that `Start` puts in the environment.
 */
#include "fakes/cupsd/private_cupsd.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quarnel::fakes {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);

// A file that cannot be opened gives an empty string, so an error report can quote logs that may
// not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Status writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // Closing flushes the buffer, so the check below also sees a write that failed only at the end.
  out.close();
  if (!out) return base::Error("cannot write " + path);
  return base::OkStatus();
}

// Starts `argv` with its output going to `out`.
base::Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& out) {
  // The pointers refer to the strings in `argv`, which outlive the call; posix_spawnp needs a null
  // pointer after the last one.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The actions run in order, so stdout is already the file here and both streams share it and its
  // offset.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
  return pid;
}

bool socketAnswers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<std::unique_ptr<PrivateCupsd>> PrivateCupsd::Start() {
  char tmpl[] = "/tmp/quarnel-cupsd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return base::Error("cannot make a folder for cupsd");
  const std::string dir = tmpl;
  // Made as soon as the folder exists, so that each early return below removes it; pid_ is still
  // -1, so the destructor signals nobody.
  std::unique_ptr<PrivateCupsd> cupsd(new PrivateCupsd(dir, dir + "/run/cups.sock"));
  for (const char* sub : {"cache", "log", "spool", "run", "conf", "conf/ppd"}) {
    std::filesystem::create_directories(dir + "/" + sub);
  }
  // Backends run as the user lp and must read the spooled files.
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/spool").c_str(), 01777);

  QUARNEL_RETURN_IF_ERROR(writeFile(dir + "/conf/cupsd.conf", fmt::format(R"(Listen {}
LogLevel warn
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)",
                                                                          cupsd->socket_)));
  QUARNEL_RETURN_IF_ERROR(writeFile(dir + "/conf/cups-files.conf", fmt::format(R"(CacheDir {0}/cache
StateDir {0}/run
RequestRoot {0}/spool
TempDir {0}/spool
ServerRoot {0}/conf
ErrorLog {0}/log/error_log
AccessLog {0}/log/access_log
PageLog {0}/log/page_log
Sandboxing Relaxed
FileDevice Yes
)",
                                                                               dir)));

  // Threads read CUPS_SERVER when they first use libcups; this one may have done so already.
  ::setenv("CUPS_SERVER", cupsd->socket_.c_str(), 1);
  cupsSetServer(cupsd->socket_.c_str());
  QUARNEL_ASSIGN_OR_RETURN(cupsd->pid_, spawn({"cupsd", "-f", "-c", dir + "/conf/cupsd.conf", "-s",
                                               dir + "/conf/cups-files.conf"},
                                              dir + "/log/cupsd.out"));
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (!socketAnswers(cupsd->socket_)) {
    int status = 0;
    // With WNOHANG this gives 0 while cupsd runs and its pid once it has exited, which also reaps
    // it.
    const bool exited = ::waitpid(cupsd->pid_, &status, WNOHANG) == cupsd->pid_;
    if (exited || std::chrono::steady_clock::now() > until) {
      // Already reaped: the destructor must not signal or wait for a pid the system may have given
      // to another process.
      if (exited) cupsd->pid_ = -1;
      return base::Error(fmt::format("cupsd did not start: {}{}", readFile(dir + "/log/cupsd.out"),
                                     readFile(dir + "/log/error_log")));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cupsd;
}

PrivateCupsd::~PrivateCupsd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // cupsd must be gone before its folder is removed, as it still writes there; waiting also
    // leaves no zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

base::Status PrivateCupsd::Run(const std::vector<std::string>& argv) {
  // One file serves every command and is truncated at each start, so overlapping calls would spoil
  // each other's error text.
  const std::string out = dir_ + "/log/command.out";
  QUARNEL_ASSIGN_OR_RETURN(pid_t pid, spawn(argv, out));
  int status = 0;
  // A command killed by a signal fails here too, as WIFEXITED is then false.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Error(fmt::format("{} failed: {}", argv[0], readFile(out)));
  }
  return base::OkStatus();
}

base::Status PrivateCupsd::AddRawQueue(const std::string& name, const std::string& device_uri) {
  // "-E" has to follow "-p": ahead of it, lpadmin takes it as a request for encryption instead of
  // enabling the queue.
  return Run({"lpadmin", "-p", name, "-E", "-v", device_uri, "-m", "raw"});
}

base::Status PrivateCupsd::Disable(const std::string& name) { return Run({"cupsdisable", name}); }

base::Status PrivateCupsd::Enable(const std::string& name) { return Run({"cupsenable", name}); }

}  // namespace quarnel::fakes
