// The size-rotated log file: opening it with mode 0600, writing whole, moving the older files up
// one, reopening after a failed rotation, and the log sink over it.
#include "logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/sys_error.h"

namespace quarnel::logfile {
namespace {

struct Opened {
  int fd;
  std::int64_t size;
};

base::Result<Opened> openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::SysError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::SysError("stat " + path, err);
  }
  return Opened{fd, static_cast<std::int64_t>(st.st_size)};
}

// Writes all of `bytes`; the count written, and the error that stopped it if any.
std::pair<std::size_t, std::optional<base::Error>> writeAll(int fd, const std::string& path,
                                                            std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, base::SysError("write " + path, errno)};
    done += static_cast<std::size_t>(n);
  }
  return {done, std::nullopt};
}

class FileSink final : public base::LogSink {
 public:
  explicit FileSink(std::shared_ptr<File> file) : file_(std::move(file)) {}
  void Write(std::string_view line) override { (void)file_->Write(line); }

 private:
  std::shared_ptr<File> file_;
};

}  // namespace

base::Result<std::unique_ptr<File>> File::Open(std::string path, std::int64_t max_bytes, int keep) {
  QUARNEL_ASSIGN_OR_RETURN(const Opened o, openFile(path));
  return std::unique_ptr<File>(new File(std::move(path), max_bytes, keep, o.fd, o.size));
}

File::File(std::string path, std::int64_t max_bytes, int keep, int fd, std::int64_t size)
    : path_(std::move(path)), max_bytes_(max_bytes), keep_(keep), fd_(fd), size_(size) {}

File::~File() { (void)Close(); }

std::string File::older(int n) const { return path_ + "." + std::to_string(n); }

base::Status File::reopen() {
  QUARNEL_ASSIGN_OR_RETURN(const Opened o, openFile(path_));
  fd_ = o.fd;
  size_ = o.size;
  return base::OkStatus();
}

base::Status File::rotate() {
  if (fd_ >= 0) {
    if (::close(fd_) != 0) return base::SysError("close " + path_, errno);
    fd_ = -1;
  }
  // Failures to remove or move the older files leave them as they are.
  ::unlink(older(keep_).c_str());
  for (int n = keep_ - 1; n >= 1; --n) ::rename(older(n).c_str(), older(n + 1).c_str());
  if (keep_ <= 0) {
    ::unlink(path_.c_str());
  } else {
    ::rename(path_.c_str(), older(1).c_str());
  }
  return reopen();
}

base::Result<std::size_t> File::Write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  if (closed_) return base::Error("the log file is closed");
  // A rotation whose reopen failed left no file: try once more with this write.
  if (fd_ < 0) QUARNEL_RETURN_IF_ERROR(reopen());
  const auto len = static_cast<std::int64_t>(bytes.size());
  if (size_ > 0 && size_ + len > max_bytes_) {
    if (base::Status rotated = rotate(); !rotated.Ok()) {
      if (fd_ < 0) return rotated.Err();
      const std::string line = "logfile: could not rotate: " + rotated.Text() + "\n";
      size_ += static_cast<std::int64_t>(writeAll(fd_, path_, line).first);
    }
  }
  const auto [n, err] = writeAll(fd_, path_, bytes);
  size_ += static_cast<std::int64_t>(n);
  if (err) return *err;
  return n;
}

base::Status File::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  if (fd_ < 0) return base::OkStatus();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::SysError("close " + path_, errno);
  return base::OkStatus();
}

std::shared_ptr<base::LogSink> Sink(std::shared_ptr<File> file) {
  return std::make_shared<FileSink>(std::move(file));
}

}  // namespace quarnel::logfile
