// Bringing bridge.db to the schema of store/schema.h, one step at a time.
//
// The file's user_version is the number of steps applied. Each step runs in a transaction of
// its own together with the new user_version, so a file is always at a whole step; a file
// at a version above kSchemaVersion was written by a newer bridge and is never changed, but a
// file at 6, which is brought back to 5 (store/schema.h). Indexes that an earlier build does
// without are made after the steps, when they are missing.
#pragma once

#include "base/error.h"
#include "store/internal/sqlite.h"
#include "store/schema.h"

namespace quarnel::store {

// Fails with the newer-schema error when the file was written by a newer bridge; reads only,
// so that it may run before anything changes the file.
base::Status refuseNewer(Session& session);

// Brings the schema from the file's version to kSchemaVersion, one step per transaction (a
// file at 6 back to 5 first), makes the indexes beside the steps, and answers the version the
// file was at. Each step holds the write lock from the start and
// skips itself when the version it then reads shows another connection applied it, so that
// processes opening the same file at once each end up at kSchemaVersion; the version answered
// is the one read under the first step's lock (steps a racing process applied first are not
// this connection's).
base::Result<int> migrate(Session& session);

}  // namespace quarnel::store
