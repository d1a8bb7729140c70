/*
 * Starts a child process with its output on pipes, collects what it writes and answers questions
 * about it from /proc. A reader thread appends both pipes to texts guarded by mu_ and wakes
 * waiters through cv_. Wait reaps the child, tells the reader through the eventfd stop_ to take
 * what is left, and returns the exit code once drained_ is set, so the texts are complete from
 * then on. Questions to /proc need a child that has not been reaped. RunToEnd joins these steps
 * for a program that is simply run to its end.
 */
#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/sys_error.h"

extern char** environ;

namespace quarnel::e2e {
namespace {

// Matches may overlap, because the search goes on one character after the last hit: "aa" is found
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Reads errno, so it must come straight after the failed call. It aborts the whole test program.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "e2e: %s\n", base::SysError(what, errno).Text().c_str());
  std::abort();
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const Env& env, Stdin stdin_as) {
  const bool stdin_pipe = stdin_as == Stdin::kPipe;
  int out[2];
  int err[2];
  int in[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other children. A stray copy of a write end there
  // would hold the pipe open, and its reader would not see the end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) die("pipe");
  if (stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) die("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (stdin_as) {
    case Stdin::kPipe:
      // The copy made by dup2 does not carry the close-on-exec flag, so it survives into the
      // program while the original closes.
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      break;
    case Stdin::kNull:
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      break;
    case Stdin::kClosed:
      // Opened first, so that closing it cannot fail, whatever this process has as its 0.
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
      break;
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The child starts with no blocked signals and the default action for each it may get.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. Without this, a test run started with SIGINT
  // ignored would pass that on, and Signal(SIGINT) would have no effect on the child.
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the defaults set above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Starts from this process's environment, then lets `env` replace or add entries. Splitting at
  // the first = keeps later ones in the value: "A=b=c" gives A the value "b=c".
  Env all;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const std::size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
  // These pointers lead into the strings of env_text, which must neither grow nor go away before
  // the spawn.
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // argv[0] must be a path, since posix_spawn does not search PATH.
  const int rc = ::posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error and need not set errno, where die looks for it.
    errno = rc;
    die(argv[0].c_str());
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; kept open, they would stop the pipes from ever
  // reporting their end.
  out_ = out[0];
  err_ = err[0];
  if (stdin_pipe) {
    ::close(in[0]);
    stdin_ = in[1];
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) die("eventfd");
  // Started last, because the reader uses out_, err_ and stop_ from its first step.
  reader_ = std::jthread([this] { read(); });
}

// A child not yet reaped is killed and waited for; after reaping, its pid may belong to another
// process, so no signal is sent. The descriptors are closed after the join because the reader
// still polls them until then.
Process::~Process() {
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(std::chrono::seconds(30));
  }
  CloseStdin();
  // Also when the process could not be reaped: the reader never outlasts the Process.
  stopReading();
  reader_.join();
  ::close(out_);
  ::close(err_);
  ::close(stop_);
}

// Nothing reads the eventfd back, so it stays readable: a stop sent before the reader polls is
// still seen, and a second stop changes nothing.
void Process::stopReading() const {
  const std::uint64_t one = 1;
  // Adding to an eventfd fails only when its count would overflow, far beyond a few stops.
  (void)!::write(stop_, &one, sizeof one);
}

void Process::read() {
  // Entries 0 and 1 are the pipes, in the order `take` relies on to choose the text; entry 2 is
  // the stop.
  pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {stop_, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  // Reads at most `most` bytes of pipe `i` onto its text: how many, 0 at its end or on a failure.
  auto take = [&](int i, std::size_t most) -> std::size_t {
    const ssize_t n = ::read(fds[i].fd, buf, std::min(most, sizeof buf));
    if (n <= 0) return 0;
    std::lock_guard lock(mu_);
    (i == 0 ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
    return static_cast<std::size_t>(n);
  };
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      // The process has ended (or is given up), so all it wrote is in the pipes now; its
      // descendants may hold them open for good, so what they write from here on is not
      // waited for.
      for (int i = 0; i < 2; ++i) {
        // Takes just the bytes waiting now, as a further read would block while a descendant holds
        // the pipe open. With 10000 bytes pending, it reads at most 8192 first and then the rest.
        int pending = 0;
        if (fds[i].fd < 0 || ::ioctl(fds[i].fd, FIONREAD, &pending) != 0) continue;
        for (auto left = static_cast<std::size_t>(pending); left > 0;) {
          const std::size_t n = take(i, left);
          if (n == 0) break;
          left -= n;
        }
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up without data must lead to the read that
      // returns 0 and retires the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (take(i, sizeof buf) == 0) {
        // poll skips negative descriptors, so an ended pipe no longer wakes the loop. out_ and
        // err_ keep the real numbers for the destructor to close.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reached on every way out of the loop, a failed poll included; otherwise Wait would hang on
  // drained_.
  std::lock_guard lock(mu_);
  drained_ = true;
  cv_.notify_all();
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

// Closing the write end gives the child the end of its input. The -1 makes a second call, such as
// the destructor's, do nothing.
void Process::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
}

bool Process::WaitForOut(const std::string& text, int n, std::chrono::milliseconds timeout) const {
  // The text is passed by reference and first read under the lock in waitFor.
  return waitFor(out_text_, text, n, timeout);
}

bool Process::WaitForErr(const std::string& text, int n, std::chrono::milliseconds timeout) const {
  return waitFor(err_text_, text, n, timeout);
}

// Counts over everything written since the start, so waiting for a second "ready" takes n = 2, not
// another call with 1. The wait lasts the full timeout even if the process has ended without
// writing the text.
bool Process::waitFor(const std::string& written, const std::string& text, int n,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count(written, text) >= n; });
}

// Answers once a newline has arrived and leaves it out: "ready\nmore" gives "ready", while "ready"
// alone runs into the timeout and gives nothing.
std::optional<std::string> Process::FirstLine(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return out_text_.find('\n') != std::string::npos; })) {
    return std::nullopt;
  }
  return out_text_.substr(0, out_text_.find('\n'));
}

// Copies under the lock because the reader may be appending. The text is sure to be complete only
// after Wait has returned a code.
std::string Process::Out() const {
  std::lock_guard lock(mu_);
  return out_text_;
}

std::string Process::Err() const {
  std::lock_guard lock(mu_);
  return err_text_;
}

int Process::CountErr(const std::string& text) const {
  std::lock_guard lock(mu_);
  return count(err_text_, text);
}

// Gives nothing on a timeout, and the call may then be repeated. A zero timeout still checks once.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored code.
  if (exit_) return exit_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // A death by signal becomes 128 plus its number, as shells report it: SIGKILL, 9, gives 137.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Whatever it wrote is read before its exit is answered.
      stopReading();
      std::unique_lock lock(mu_);
      // Needs no timeout, since the stop makes the reader leave its loop and set drained_.
      cv_.wait(lock, [&] { return drained_; });
      return exit_;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts the entries of the process's fd folder. A folder that cannot be opened gives 0, and an
// error on the way ends the count early.
int Process::OpenDescriptors() const {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The task folder has one entry per thread, the main one included, so a single-threaded process
// gives 1.
int Process::Threads() const {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

namespace {

// An address of /proc/net/tcp or tcp6 ("0100007F:BA1B", hexadecimal in the kernel's byte
// order) as text.
std::string procAddress(const std::string& hex, bool v6) {
  const std::size_t colon = hex.find(':');
  // Unlike the address, the port is written as a plain hexadecimal number: BA1B is 47643.
  const int port = static_cast<int>(std::strtol(hex.c_str() + colon + 1, nullptr, 16));
  unsigned char raw[16] = {};
  const std::size_t words = v6 ? 4 : 1;
  for (std::size_t w = 0; w < words; ++w) {
    // On a little-endian machine, 0100007F read as a number and copied to memory gives the bytes
    // 7F 00 00 01, which is 127.0.0.1. IPv6 has four such words of eight digits.
    const std::uint32_t word =
        static_cast<std::uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
    std::memcpy(raw + w * 4, &word, 4);  // each word is in host order
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, raw, text, sizeof text);
  return v6 ? "[" + std::string(text) + "]:" + std::to_string(port)
            : std::string(text) + ":" + std::to_string(port);
}

}  // namespace

std::set<std::string> Process::socketInodes() const {
  std::set<std::string> own;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Its own error code, so a descriptor closed during the walk is skipped instead of ending it.
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.rfind("socket:[", 0) == 0) {
      // Cuts the number out of the link text: "socket:[12345]" has 14 characters, and the 5 from
      // position 8 are "12345".
      own.insert(target.substr(8, target.size() - 9));
    }
  }
  return own;
}

// The kernel's tables show the sockets of the whole network namespace, so rows are matched to this
// process by inode. The result is sorted as text, which lets tests compare it without regard to
// table order.
std::vector<std::string> Process::ListeningSockets() const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  const std::set<std::string> own = socketInodes();
  std::vector<std::string> out;
  for (const bool v6 : {false, true}) {
    std::ifstream table(proc + (v6 ? "/net/tcp6" : "/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && own.count(inode) > 0) out.push_back(procAddress(local, v6));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Starts with the inodes of all the process's sockets and strikes out those found in a table in a
// settled state. A socket still connecting, or listed nowhere, remains and makes the answer false;
// a process without sockets gives true.
bool Process::SocketsSettled() const {
  const std::string proc = "/proc/" + std::to_string(pid_);
  std::set<std::string> unsettled = socketInodes();
  // Each table's column of inodes, counted from 0 ("sl local remote st ... inode" for TCP and
  // UDP; "Num RefCount Protocol Flags Type St Inode Path" for Unix sockets, ...).
  const std::pair<const char*, int> tables[] = {{"tcp", 9},  {"tcp6", 9},    {"udp", 9},
                                                {"udp6", 9}, {"raw", 9},     {"raw6", 9},
                                                {"unix", 6}, {"netlink", 9}, {"packet", 8}};
  for (const auto& [name, column] : tables) {
    const bool tcp = std::string_view(name).starts_with("tcp");
    std::ifstream table(proc + "/net/" + name);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream in(line);
      std::vector<std::string> fields;
      for (std::string field; in >> field;) fields.push_back(field);
      // Short rows are skipped. The smallest column is 6, so a row that passes also has the state
      // at index 3.
      if (fields.size() <= static_cast<std::size_t>(column)) continue;
      // A TCP socket counts when it listens (0A) or is connected (01).
      if (tcp && fields[3] != "0A" && fields[3] != "01") continue;
      unsettled.erase(fields[static_cast<std::size_t>(column)]);
    }
  }
  return unsettled.empty();
}

// Gives what the descriptor leads to, such as "/dev/null" for 0 after Stdin::kNull, or an empty
// string if it is not open.
std::string Process::Descriptor(int fd) const {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : target.string();
}

bool Process::WaitForBlocked(int sig, std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Signal numbers start at 1 and the mask's bits at 0, so signal 15 is bit 14, 0x4000.
  const unsigned long long bit = 1ULL << (sig - 1);
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    bool alive = false;
    while (std::getline(status, line)) {
      // The State line comes before SigBlk, so `alive` is known by then. It stays false for a
      // zombie or when the status cannot be read, and the wait then ends at once.
      if (line.rfind("State:", 0) == 0) alive = line.find("zombie") == std::string::npos;
      if (alive && line.rfind("SigBlk:", 0) == 0 &&
          (std::strtoull(line.c_str() + 7, nullptr, 16) & bit) != 0) {
        return true;
      }
    }
    if (!alive || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

long Process::MemoryKiB(const std::string& field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  // The colon makes the whole field name match, so a name that merely begins another one finds
  // nothing. atol skips the blanks and stops at the unit; a field that is not there gives 0.
  const std::string prefix = field + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

Ran RunToEnd(const std::vector<std::string>& argv, const Env& env,
             std::chrono::milliseconds timeout) {
  Process p(argv, env);
  Ran ran;
  // Codes from Wait are not negative, so -1 stands apart as "did not end in time or could not be
  // waited for".
  ran.code = p.Wait(timeout).value_or(-1);
  if (ran.code < 0) {
    // After the kill, a second Wait reaps the child and lets the reader finish, so the texts hold
    // what it wrote until then. The code stays -1.
    p.Signal(SIGKILL);
    (void)p.Wait();
  }
  ran.out = p.Out();
  ran.err = p.Err();
  return ran;
}

}  // namespace quarnel::e2e
