// A log file that rotates by size: once a write would take it past `max_bytes`, the file
// becomes older file 1 (path.1), older files move up one (path.2, path.3, ...), the oldest
// beyond `keep` goes, and a new empty file is begun. Files are made with mode 0600 and
// written by appending.
//
// A rotation that cannot begin the new file leaves none open; each later write tries once to
// open it again, so that a passing failure (a full disk, a folder briefly unreachable) does
// not silence the log until the program restarts.
//
// Thread-safe: one lock holds each write, rotation and close, so writes of different tasks
// never mix and rotation falls between them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"

namespace quarnel::logfile {

// The service log's rotation: 5 MiB, and three older files.
inline constexpr std::int64_t kServiceMaxBytes = 5 << 20;
inline constexpr int kServiceKeep = 3;

class File {
 public:
  // Opens (creates) `path`; its present size counts towards the limit. Errors: the open's, or
  // reading its size.
  static base::Result<std::unique_ptr<File>> Open(std::string path, std::int64_t max_bytes,
                                                  int keep);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Writes `bytes`, rotating first when they would take a non-empty file past the limit. A
  // failed rotation is written into the file as "logfile: could not rotate: <error>" when one
  // is open. Gives the count written; "the log file is closed" after `Close`.
  base::Result<std::size_t> Write(std::string_view bytes) EXCLUDES(mu_);
  // Closes the file; a second Close gives no error.
  base::Status Close() EXCLUDES(mu_);

 private:
  File(std::string path, std::int64_t max_bytes, int keep, int fd, std::int64_t size);
  base::Status rotate() REQUIRES(mu_);
  base::Status reopen() REQUIRES(mu_);
  std::string older(int n) const;

  const std::string path_;
  const std::int64_t max_bytes_;
  const int keep_;
  base::Mutex mu_;
  int fd_ GUARDED_BY(mu_);             // -1: none open (a failed reopen, or closed)
  std::int64_t size_ GUARDED_BY(mu_);  // bytes in the open file
  bool closed_ GUARDED_BY(mu_) = false;
};

// The file as a logger's sink (and the launcher's for its child's output); failures to write
// go nowhere.
std::shared_ptr<base::LogSink> Sink(std::shared_ptr<File> file);

}  // namespace quarnel::logfile
