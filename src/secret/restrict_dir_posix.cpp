// Folder lock-down on Linux: only the folder's owner may enter it (mode 0700), so nothing inside
// can be reached by other accounts either; root, the administrators' account, passes file modes
// anyway. The owner is left as it is: the bridge runs as the account that owns its data, and a
// command run by mistake as another account (`sudo quarnel pair`) must not take the folder from
// it, so a folder that belongs to another account is refused and left untouched. The folder is
// opened once and looked at and changed through its descriptor, so a rename of the path in
// between cannot redirect the change.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/sys_error.h"
#include "secret/secret.h"

namespace quarnel::secret {
namespace {

// "quarnel (uid 999)", or "uid 999" for an account without a name.
std::string account(uid_t uid) {
  const std::string number = "uid " + std::to_string(uid);
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return number;
  }
  return std::string(found->pw_name) + " (" + number + ")";
}

}  // namespace

base::Status RestrictDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::SysError("open " + path, errno);
  base::Status status;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    status = base::SysError("stat " + path, errno);
  } else if (const uid_t running = ::geteuid(); st.st_uid != running) {
    status = base::Error(path + " belongs to the account " + account(st.st_uid) + ", not to " +
                         account(running) + ", which runs this");
  } else if (::fchmod(fd, S_IRWXU) != 0) {
    status = base::SysError("chmod " + path, errno);
  }
  ::close(fd);
  return status;
}

}  // namespace quarnel::secret
