#include "store/store.h"

#include <sqlite3.h>

#include "store/schema.h"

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
      case '%': uri += "%25"; break;
      case '?': uri += "%3F"; break;
      case '#': uri += "%23"; break;
      default: uri += c;
    }
  }
  return uri;
}

// Applied to the connection before anything else runs on it, in this order.
constexpr std::string_view kConnectionSettings[] = {
    "PRAGMA busy_timeout(5000)",
    "PRAGMA journal_mode(WAL)",
    "PRAGMA secure_delete(on)",
    "PRAGMA synchronous(FULL)",
};

Status prepareConnection(Session& session) {
  for (std::string_view pragma : kConnectionSettings) {
    QUARNEL_RETURN_IF_ERROR(session.Exec(pragma));
  }
  return migrate(session);
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const Context& ctx, const std::string& path,
                                    base::NowFn now) {
  Result<std::unique_ptr<Connection>> opened = Connection::Open(fileUri(path));
  if (!opened.Ok()) {
    // Only a handle SQLite could not allocate is a failure to set the handle up; a file
    // that cannot be opened fails like one that cannot be read or migrated.
    const SqliteCode* code = base::As<SqliteCode>(opened.Err());
    bool no_handle = code != nullptr && code->code == SQLITE_NOMEM;
    return Wrap(opened.Err(), (no_handle ? "open store " : "migrate store ") + path);
  }
  std::unique_ptr<Connection> conn = std::move(opened).Value();
  Status migrated = conn->Run(ctx, prepareConnection);
  if (!migrated.Ok()) {
    (void)conn->Close();
    return Wrap(migrated.Err(), "migrate store " + path);
  }
  return std::unique_ptr<Store>(new Store(std::move(conn), std::move(now)));
}

Store::Store(std::unique_ptr<Connection> conn, base::NowFn now)
    : conn_(std::move(conn)), now_(std::move(now)) {}

Store::~Store() = default;

Status Store::Close() { return conn_->Close(); }

Status Store::ReadTogether(const base::Context& ctx, const std::function<void()>& reads) {
  return conn_->ReadTogether(ctx, reads);
}

std::int64_t Store::now() const { return base::UnixMillis(now_()); }

}  // namespace quarnel::store
