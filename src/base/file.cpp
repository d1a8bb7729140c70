// Writing a file through a synced temporary file renamed over it, creating a file that must not
// exist yet, and making folders.
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/sys_error.h"

namespace quarnel::base {

namespace {

// The error number arrives by value, so building the string, which may allocate, cannot change the
// reported reason.
Error sysError(std::string_view op, const std::string& path, int err) {
  return SysError(std::string(op) + " " + path, err);
}

// One write may take fewer bytes than offered: if 4 of 10 are taken, the loop offers the other 6.
// A call interrupted by a signal is repeated, and empty data makes no call.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

Status writeAndSync(const std::string& tmp, std::string_view data, mode_t mode) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", tmp, errno);
  // open applies the umask to the mode, and ignores the mode for a file that already exists, such
  // as a leftover ".tmp"; fchmod sets it in both cases.
  Status status = ::fchmod(fd, mode) == 0 ? OkStatus() : Status(sysError("chmod", tmp, errno));
  if (status.Ok()) status = writeAll(fd, data, tmp);
  // The content must reach the disk before the caller renames the file, or a crash could leave the
  // new name on incomplete data.
  if (status.Ok() && ::fsync(fd) != 0) status = sysError("sync", tmp, errno);
  // close stands first in the condition so that it runs even after a failure; its own error counts
  // only if no earlier one is held.
  if (::close(fd) != 0 && status.Ok()) status = sysError("close", tmp, errno);
  return status;
}

Status syncFolder(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/" and "/v/a" gives "/v". Without the middle case the folder of
  // "/a" would be an empty path.
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  Status status = ::fsync(fd) == 0 ? OkStatus() : Status(sysError("sync", dir, errno));
  ::close(fd);
  return status;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file lies in the same folder as the target because rename cannot cross file
  // systems.
  const std::string tmp = path + ".tmp";
  Status status = writeAndSync(tmp, data, mode);
  if (status.Ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    status = sysError("rename", tmp, errno);
  }
  if (!status.Ok()) {
    ::unlink(tmp.c_str());
    return status;
  }
  return syncFolder(path);
}

Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes the existence check and the creation one step, so no other process can slip a
  // file in between.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // Returns without unlinking, since a file found here was not made by this call.
  if (fd < 0) return sysError("open", path, errno);
  Status status = ::fchmod(fd, mode) == 0 ? OkStatus() : Status(sysError("chmod", path, errno));
  if (status.Ok()) status = writeAll(fd, data, path);
  if (status.Ok() && ::fsync(fd) != 0) status = sysError("sync", path, errno);
  if (::close(fd) != 0 && status.Ok()) status = sysError("close", path, errno);
  if (status.Ok()) status = syncFolder(path);
  if (!status.Ok()) ::unlink(path.c_str());
  return status;
}

Status WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> data, mode_t mode) {
  return WriteFileAtomic(
      path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), mode);
}

Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Error("mkdir " + dir + ": not a directory");
  }
  // Recurses up to a folder that exists, then creates on the way back. A bare relative name has an
  // empty parent and the root is its own parent; both end the recursion.
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  if (!parent.empty() && parent != dir) QUARNEL_RETURN_IF_ERROR(MakeDirs(parent.string()));
  // EEXIST is accepted because another process may have made the folder since the stat, or the
  // recursion did when `dir` ends in a slash.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir " + dir, errno);
  return OkStatus();
}

}  // namespace quarnel::base
