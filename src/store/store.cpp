// Opening bridge.db: the file's URI, SQLite's memory limit, the connection's settings and the
// migration, the full-disk and failed-file reports, and the store's facets over its one connection.
#include "store/store.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "store/internal/db.h"
#include "store/internal/schema.h"
#include "store/internal/sqlite.h"

namespace quarnel::store {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

// SQLite reads "?" as the start of the query, "#" as the start of a fragment and "%" as an
// escape in a URI's path, so these become escapes; everything else stays as it is.
std::string fileUri(std::string_view path) {
  std::string uri = "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3F";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  return uri;
}

// SQLite's memory, above which it recycles its cache (2 MiB at most by default): the store's
// rows are read from the operating system's file cache, at the cost of a read each. Its cache
// was most of the bridge's heap; halving it from 512 KiB slowed none of the store's or the
// receipt's benchmarks measurably.
constexpr std::int64_t kSqliteMemory = 256 << 10;

// Applied to the connection before anything else runs on it: the wait for another process's
// lock, so that even the first read waits for it.
constexpr std::string_view kBusyTimeout = "PRAGMA busy_timeout(5000)";
// Applied next, in this order, once the file's schema is known to be this build's or older:
// switching a file to the log of writes rewrites its header, and a newer bridge's file is
// left byte for byte as it is. SQLite empties the write-ahead log into the file at about
// 4 MiB but keeps the log's file at the largest size it ever reached (after a long
// transaction, or while another process kept the log from being emptied); the size limit cuts
// it back to 4 MiB once it was emptied.
constexpr std::string_view kConnectionSettings[] = {
    "PRAGMA journal_mode(WAL)",
    "PRAGMA journal_size_limit(4194304)",
    "PRAGMA secure_delete(on)",
    "PRAGMA synchronous(FULL)",
};

// Switching a new file to WAL reads it and then takes the write lock, and SQLite fails a
// connection that finds the write lock taken meanwhile at once rather than wait (its read
// lock could keep the other writer from finishing). That other writer is another process
// switching the same new file at the same moment (the pairing command beside a bridge just
// started); once it is done the file is in WAL already and asking again changes nothing.
constexpr int kSettingTries = 100;
constexpr auto kSettingPause = std::chrono::milliseconds(1);

Status applySetting(Session& session, std::string_view pragma) {
  for (int tries = 1;; ++tries) {
    Status applied = session.Exec(pragma);
    const SqliteCode* code = applied.Ok() ? nullptr : base::As<SqliteCode>(applied.Err());
    if (code == nullptr || PrimaryCode(code->code) != SQLITE_BUSY || tries == kSettingTries) {
      return applied;
    }
    std::this_thread::sleep_for(kSettingPause);
  }
}

// The version the file was at before it was migrated.
Result<int> prepareConnection(Session& session) {
  QUARNEL_RETURN_IF_ERROR(applySetting(session, kBusyTimeout));
  QUARNEL_RETURN_IF_ERROR(refuseNewer(session));
  for (std::string_view pragma : kConnectionSettings) {
    QUARNEL_RETURN_IF_ERROR(applySetting(session, pragma));
  }
  return migrate(session);
}

// A file that is there but holds no bytes: SQLite takes it as a new database.
bool emptyFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return !ec && size == 0;
}

std::string folderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

// Tells of a disk that was found full, with the room left on it after the log was emptied.
Connection::Hooks fullDiskHooks(const std::string& path, base::Logger log) {
  return {.on_full = [folder = folderOf(path), log = std::move(log)](const Error& cause) {
    constexpr std::string_view kFull =
        "the disk of the data folder is full: the store emptied its log of writes and tries "
        "once more";
    struct statvfs fs {};
    if (::statvfs(folder.c_str(), &fs) != 0) {
      log.Error(kFull, {{"folder", folder}, {"error", cause}});
      return;
    }
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    log.Error(kFull, {{"folder", folder}, {"free_bytes", free_bytes}, {"error", cause}});
  }};
}

// SQLite's failures of the file itself or of its disk, as opposed to those of a statement.
bool fileFailed(const Error& err) {
  const SqliteCode* code = base::As<SqliteCode>(err);
  if (code == nullptr) return false;
  switch (PrimaryCode(code->code)) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path, Options options) {
  // The process's one connection is all of SQLite's memory; past the limit its cache gives
  // back pages before it takes new ones.
  sqlite3_soft_heap_limit64(kSqliteMemory);
  const bool was_empty = emptyFile(path);
  Result<std::unique_ptr<Connection>> opened =
      Connection::Open(fileUri(path), fullDiskHooks(path, options.log));
  if (!opened.Ok()) {
    // Only a handle SQLite could not allocate is a failure to set the handle up; a file
    // that cannot be opened fails like one that cannot be read or migrated.
    const SqliteCode* code = base::As<SqliteCode>(opened.Err());
    bool no_handle = code != nullptr && code->code == SQLITE_NOMEM;
    return Wrap(opened.Err(), (no_handle ? "open store " : "migrate store ") + path);
  }
  std::unique_ptr<Connection> conn = std::move(opened).Value();
  Result<int> migrated = conn->Run(ctx, prepareConnection);
  if (!migrated.Ok()) {
    (void)conn->Close();
    return Wrap(migrated.Err(), "migrate store " + path);
  }
  // A file cut to nothing lost everything it held; the bridge runs on, unpaired, and the
  // shop must learn why.
  if (was_empty && *migrated == 0) {
    options.log.Error(
        "an empty store file was found and started anew: the print spool and the pairing it "
        "held are gone",
        {{"file", path}});
  }
  return std::unique_ptr<Store>(
      new Store(std::make_unique<Db>(std::move(conn), path, std::move(options.now))));
}

std::optional<Error> Db::fileFailure(const Error& err, std::string_view op) const {
  if (!fileFailed(err)) return std::nullopt;
  return Wrap(err, std::string(op) + " in store " + path_);
}

Store::Store(std::unique_ptr<Db> db)
    : db_(std::move(db)),
      settings_(*db_),
      spool_(*db_),
      printing_(*db_),
      tickets_(*db_),
      intents_(*db_),
      copies_(*db_),
      documents_(*db_),
      numbers_(*db_),
      fiscal_(*db_) {}

Store::~Store() = default;

Status Store::Close() { return db_->conn().Close(); }

Status Store::ReadTogether(const base::Context& ctx, const std::function<void()>& reads) {
  return db_->named("ReadTogether", db_->conn().ReadTogether(ctx, reads));
}

}  // namespace quarnel::store
