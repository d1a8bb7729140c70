// Taking the record lock on the data directory's `bridge.lock`, writing the holder's process id
// into it, and naming the holder when the lock is refused.
#include "app/data_dir_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/sys_error.h"

namespace quarnel::app {
namespace {

flock wholeFile(short type) {
  flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

// The pid written in the file, for a holder the system does not name; 0 when none is there.
pid_t writtenPid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  pid_t pid = 0;
  std::from_chars(text.data(), text.data() + text.size(), pid);
  return pid;
}

}  // namespace

base::Result<DataDirLock> DataDirLock::Take(const std::string& dir, bool parent_may_hold) {
  const std::string path = (std::filesystem::path(dir) / kLockFile).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysError("open " + path, errno);
  // The holder may let go between the refusal and the question who it is: then try again.
  for (int tries = 0; tries < 3; ++tries) {
    flock want = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &want) == 0) {
      // Who holds it, for the refusal of another start; the lock works without it.
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
      return DataDirLock(fd);
    }
    if (errno != EACCES && errno != EAGAIN) {
      const int err = errno;
      ::close(fd);
      return base::SysError("lock " + path, err);
    }
    flock held = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &held) != 0) {
      const int err = errno;
      ::close(fd);
      return base::SysError("lock " + path, err);
    }
    if (held.l_type == F_UNLCK) continue;
    const pid_t pid = held.l_pid > 0 ? held.l_pid : writtenPid(fd);
    ::close(fd);
    if (parent_may_hold && pid == ::getppid()) return DataDirLock(-1);
    return base::Error::WithPayload(
        "the data directory " + dir + " is in use by another bridge (process " +
            std::to_string(pid) +
            "); one data directory serves one bridge at a time, so stop that one first",
        DataDirInUse{pid});
  }
  ::close(fd);
  return base::Error("the lock of the data directory " + dir + " changed hands while taken");
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quarnel::app
