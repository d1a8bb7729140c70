// Folder lock-down on Linux: the running account owns the folder and only it may enter it
// (mode 0700), so nothing inside can be reached by other accounts either; root, the
// administrators' account, passes file modes anyway. The folder is opened once and changed
// through its descriptor, so a rename of the path in between cannot redirect the change.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "secret/secret.h"
#include "secret/sys_error.h"

namespace quarnel::secret {

base::Status RestrictDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  base::Status status;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    status = SysError("stat", path, errno);
  } else if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), static_cast<gid_t>(-1)) != 0) {
    status = SysError("chown", path, errno);
  } else if (::fchmod(fd, S_IRWXU) != 0) {
    status = SysError("chmod", path, errno);
  }
  ::close(fd);
  return status;
}

}  // namespace quarnel::secret
