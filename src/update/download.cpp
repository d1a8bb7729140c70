// Downloading an offered program file into a ".download" file hashed as it is written, and moving
// it in place only when its size and SHA-256 match.
#include "update/internal/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/hex.h"
#include "base/sys_error.h"
#include "crypto/sha256.h"
#include "http/client.h"

namespace quarnel::update {
namespace {

// The ".download" file, written and hashed at once; removed when it goes, unless moved.
class Partial {
 public:
  explicit Partial(std::string path) : path_(std::move(path)) {}
  ~Partial() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());  // after a move: nothing left to remove
  }
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;

  base::Status Open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd_ < 0) return base::SysError("open " + path_, errno);
    if (::fchmod(fd_, 0700) != 0) return base::SysError("chmod " + path_, errno);
    base::Result<crypto::Sha256Stream> hash = crypto::Sha256Stream::Begin();
    if (!hash.Ok()) return base::Error("the download cannot be hashed");
    hash_.emplace(std::move(*hash));
    return base::OkStatus();
  }
  bool IsOpen() const { return fd_ >= 0; }

  // False once writing failed (the error is kept for `Close`).
  bool Write(std::string_view piece) {
    hash_->Add(piece);
    copied_ += static_cast<std::int64_t>(piece.size());
    while (!piece.empty()) {
      const ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed_ = base::SysError("write " + path_, errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The write error, else the close error.
  base::Status Close() {
    const int fd = fd_;
    fd_ = -1;
    const int closed = ::close(fd);
    const int err = errno;
    if (failed_) return *failed_;
    if (closed != 0) return base::SysError("close " + path_, err);
    return base::OkStatus();
  }

  std::int64_t Copied() const { return copied_; }
  std::string Hex() { return base::HexEncode(hash_->Finish()); }
  const std::string& Path() const { return path_; }

 private:
  const std::string path_;
  int fd_ = -1;
  std::optional<crypto::Sha256Stream> hash_;  // from `Open` on
  std::int64_t copied_ = 0;
  std::optional<base::Error> failed_;
};

}  // namespace

base::Status download(const base::Context& ctx, const std::string& url, const std::string& sha256,
                      std::int64_t size, const std::string& target) {
  // No header of the bridge's own: the offer's address is fetched as it is.
  static const http::Client client(http::ClientOptions{
      .timeout = kDownloadTimeout, .proxy_from_environment = true, .user_agent = ""});
  Partial partial(target + ".download");
  std::optional<base::Error> open_failed;
  http::ClientRequest request{.method = "GET", .url = url};
  // One byte more than the manifest's size is read, so that a longer body is caught.
  request.max_body_bytes = static_cast<std::size_t>(size) + 1;
  request.body_to = [&](int status, std::string_view piece) {
    if (status != 200 || open_failed) return false;
    if (!partial.IsOpen()) {
      if (base::Status opened = partial.Open(); !opened.Ok()) {
        open_failed = opened.Err();
        return false;
      }
    }
    return partial.Write(piece);
  };
  auto res = client.Do(ctx, request);
  if (open_failed) return *open_failed;
  if (!res.Ok()) {
    if (!partial.IsOpen()) return res.Err();
    (void)partial.Close();
    return res.Err();
  }
  if (res->status != 200)
    return base::Error("the download answered " + std::to_string(res->status));
  if (!partial.IsOpen()) QUARNEL_RETURN_IF_ERROR(partial.Open());  // an empty body
  QUARNEL_RETURN_IF_ERROR(partial.Close());
  if (partial.Copied() != size) {
    return base::Error("the download is " + std::to_string(partial.Copied()) +
                       " bytes, the manifest says " + std::to_string(size));
  }
  if (partial.Hex() != sha256) {
    return base::Error("the download's hash is not the one in the manifest");
  }
  if (::rename(partial.Path().c_str(), target.c_str()) != 0) {
    return base::SysError("rename " + partial.Path() + " " + target, errno);
  }
  return base::OkStatus();
}

}  // namespace quarnel::update
