// One data directory, one bridge: an advisory lock on the file `bridge.lock` in the data
// directory, taken before anything touches the store and held for the life of the process that
// runs the bridge on it (the command `run`, and the launcher of `launch` and `service run`,
// which holds it for the children it starts).
//
// The lock is the system's record lock (fcntl): it belongs to the process, goes when the
// process ends however it ends, and is not handed to the children it starts. The holder's
// process id is written into the file as well, for a holder the system cannot name (another
// process namespace).
//
// A `DataDirLock` is owned by one thread; dropping it releases the lock. Nothing else in the
// process may open `bridge.lock`: closing any descriptor of it would release the lock.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace quarnel::app {

inline constexpr char kLockFile[] = "bridge.lock";

// The payload of the error `Take` gives when another process holds the lock.
struct DataDirInUse {
  pid_t pid = 0;  // 0 when the holder could not be named
};

class DataDirLock {
 public:
  // Takes the lock of `dir`, which must exist. With `parent_may_hold` (a bridge under the
  // launcher), a lock that the process's parent holds is the launcher's, held for it: that is
  // no refusal, and nothing more is held. Errors: "the data directory %s is in use by another
  // bridge (process %d); one data directory serves one bridge at a time, so stop that one
  // first" with `DataDirInUse`; the system's ("open .../bridge.lock: reason").
  static base::Result<DataDirLock> Take(const std::string& dir, bool parent_may_hold = false);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;  // the locked file; -1 when the parent holds the lock
};

}  // namespace quarnel::app
