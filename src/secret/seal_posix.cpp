// Sealing under the machine key file with AES-256-GCM. A box is nonce (12 bytes), then the
// ciphertext, then the tag (16 bytes); `Seal` and `Open` read the key from its file on every
// call, so nothing is kept in memory between calls; a `MachineKey` keeps it until it goes.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>

#include "base/sys_error.h"
#include "crypto/aes_gcm.h"
#include "crypto/random.h"
#include "secret/secret.h"

namespace quarnel::secret {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kKeySize = crypto::kAesGcmKeySize;
constexpr std::size_t kNonceSize = crypto::kAesGcmNonceSize;
constexpr const char* kDefaultKeyPath = "/etc/quarnel/machine.key";

// The key file's bytes. `missing` is set when the file does not exist (and nothing else failed).
base::Result<Bytes> readKey(const std::string& path, bool* missing) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    return base::SysError("open " + path, errno);
  }
  Bytes key(kKeySize + 1);
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::SysError("read " + path, err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) {
    return base::Error("machine key " + path + ": it is not " + std::to_string(kKeySize) +
                       " bytes long");
  }
  key.resize(kKeySize);
  return key;
}

base::Status writeAll(int fd, const Bytes& data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SysError("write " + path, errno);
    done += static_cast<std::size_t>(n);
  }
  return base::OkStatus();
}

// Makes a new random key at `path`. The key is written to a temporary file and linked into
// place, which fails when another process made one first: that key wins and is read instead,
// so no box is ever sealed under a key that a racing process replaced.
base::Result<Bytes> createKey(const std::string& path) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return base::SysError("mkdir " + parent.string(), ec.value());

  QUARNEL_ASSIGN_OR_RETURN(const Bytes key, crypto::RandomBytes(kKeySize));
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return base::SysError("create " + tmp, errno);
  base::Status written = writeAll(fd, key, tmp);
  if (written.Ok() && ::fsync(fd) != 0) written = base::SysError("sync " + tmp, errno);
  ::close(fd);
  if (written.Ok() && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    written = base::SysError("link " + path, errno);
  }
  ::unlink(tmp.c_str());
  QUARNEL_RETURN_IF_ERROR(written);
  return readKey(path, nullptr);
}

// The nonce, then the box of `crypto::SealAesGcm` (the ciphertext, then the tag), with no
// associated data.
base::Result<Bytes> sealWith(const Bytes& key, const Bytes& plain) {
  QUARNEL_ASSIGN_OR_RETURN(Bytes box, crypto::RandomBytes(kNonceSize));
  QUARNEL_ASSIGN_OR_RETURN(const Bytes sealed, crypto::SealAesGcm(key, box, plain));
  box.insert(box.end(), sealed.begin(), sealed.end());
  return box;
}

base::Result<Bytes> openWith(const Bytes& key, const Bytes& box) {
  if (box.size() < kNonceSize + crypto::kAesGcmTagSize) {
    return base::Error("the sealed bytes are too short");
  }
  const std::span<const std::uint8_t> all(box);
  QUARNEL_ASSIGN_OR_RETURN(std::optional<Bytes> plain,
                           crypto::OpenAesGcm(key, all.first(kNonceSize), all.subspan(kNonceSize)));
  if (!plain)
    return base::Error("the bytes were not sealed under this machine's key, or are damaged");
  return std::move(*plain);
}

enum class Direction { kSeal, kOpen };

// One routine for both directions: find the key, run the cipher, wrap any failure.
base::Result<Bytes> protect(Direction direction, const Bytes& in) {
  const char* what = direction == Direction::kSeal ? "seal" : "open";
  std::string path = KeyPath();
  bool missing = false;
  base::Result<Bytes> key = readKey(path, &missing);
  // Only sealing makes the key: with no key there is nothing that could open.
  if (!key.Ok() && missing && direction == Direction::kSeal) key = createKey(path);
  if (!key.Ok()) return base::Wrap(key.Err(), what);
  base::Result<Bytes> out = direction == Direction::kSeal ? sealWith(*key, in) : openWith(*key, in);
  OPENSSL_cleanse(key->data(), key->size());
  if (!out.Ok()) return base::Wrap(out.Err(), what);
  return out;
}

}  // namespace

std::string KeyPath() {
  const char* path = std::getenv("QUARNEL_MACHINE_KEY");
  return path != nullptr && *path != '\0' ? path : kDefaultKeyPath;
}

base::Result<Bytes> Seal(const Bytes& plain) { return protect(Direction::kSeal, plain); }

base::Result<Bytes> Open(const Bytes& sealed) { return protect(Direction::kOpen, sealed); }

base::Result<MachineKey> MachineKey::Read() {
  base::Result<Bytes> key = readKey(KeyPath(), nullptr);
  if (!key.Ok()) return base::Wrap(key.Err(), "open");
  return MachineKey(std::move(*key));
}

MachineKey::MachineKey(MachineKey&& other) noexcept : key_(std::move(other.key_)) {
  other.key_.clear();
}

MachineKey::~MachineKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

base::Result<Bytes> MachineKey::Open(const Bytes& sealed) const {
  base::Result<Bytes> out = openWith(key_, sealed);
  if (!out.Ok()) return base::Wrap(out.Err(), "open");
  return out;
}

}  // namespace quarnel::secret
