// Internals shared by the spool's facets: reading its rows and the guarded change of one row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/internal/db.h"
#include "store/internal/sqlite.h"
#include "store/spool.h"

namespace quarnel::store {

// The prefix of a ticket's spool key.
inline constexpr std::string_view kLocalPrefix = "local:";

// Whether the rows' reads carry the jobs' bytes: reads for reports leave them out, so that a
// backlog of ended jobs is not held in memory with every ticket it printed.
enum class JobBytes { kRead, kLeftOut };

// "SELECT <the columns scanEntry reads> FROM print_job <rest>"; with kLeftOut the bytes' column
// reads as empty.
std::string selectEntries(std::string_view rest, JobBytes bytes = JobBytes::kRead);
base::Result<Entry> scanEntry(const Statement& stmt);
// Every row of the statement, or its first row (none when it has none).
base::Result<std::vector<Entry>> scanEntries(Statement& stmt);
base::Result<std::optional<Entry>> scanFirst(Statement& stmt);

// One row by its full spool key.
base::Result<std::optional<Entry>> entryOf(Session& session, std::string_view key);

// ErrNotInState, naming the key, unless `changed` is 1.
base::Status changedOne(std::int64_t changed, std::string_view key);

// A guarded change of one row: `sql` is an UPDATE whose WHERE clause names the key and the
// states it starts from; it must change exactly one row, else ErrNotInState.
template <typename... Args>
base::Status moveEntry(Db& db, const base::Context& ctx, std::string_view op, std::string_view key,
                       std::string_view sql, const Args&... args) {
  return db.run(ctx, op, [&](Session& session) -> base::Status {
    QUARNEL_ASSIGN_OR_RETURN(std::int64_t changed, session.Change(sql, args...));
    return changedOne(changed, key);
  });
}

}  // namespace quarnel::store
