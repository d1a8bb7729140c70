// Settings, revision counters, forgetting a pairing and emptying the write-ahead log.
#include <sqlite3.h>

#include "store/internal/db.h"
#include "store/internal/operations.h"
#include "store/settings.h"

namespace quarnel::store {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

Result<std::optional<Bytes>> SettingsFacet::Setting(const Context& ctx, std::string_view name) {
  return db_.run(ctx, "Setting", [&](Session& session) { return settingIn(session, name); });
}

Result<std::optional<Bytes>> bytesIn(Session& session, std::string_view sql,
                                     std::string_view key) {
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql, key));
  QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<Bytes>();
  return std::optional<Bytes>(stmt.Blob(0));
}

Result<std::optional<Bytes>> settingIn(Session& session, std::string_view name) {
  return bytesIn(session, "SELECT value FROM setting WHERE name = ?", name);
}

Status SettingsFacet::SetSettings(const Context& ctx, const SettingMap& values) {
  return db_.inTransaction(ctx, "SetSettings", [&](Tx& tx) { return setSettings(tx, values); });
}

Status setSettings(Tx& tx, const SettingMap& values) {
  for (const auto& [name, value] : values) {
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO setting (name, value) VALUES (?, ?) "
                "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                name, value));
  }
  return base::OkStatus();
}

Result<std::int64_t> bump(Tx& tx, std::string_view name) {
  // The value is read back in the same transaction rather than with RETURNING: SQLite gathers
  // a RETURNING statement's rows in a temporary table, whose page cache it sets up and frees
  // again at each call, which costs more than the bump itself.
  QUARNEL_RETURN_IF_ERROR(
      tx.Exec("INSERT INTO counter (name, value) VALUES (?, 1) "
              "ON CONFLICT (name) DO UPDATE SET value = value + 1",
              name));
  return counterValue(tx, name);
}

Result<std::int64_t> counterValue(Tx& tx, std::string_view name) {
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt,
                           tx.Query("SELECT value FROM counter WHERE name = ?", name));
  QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  return row ? stmt.Int(0) : 0;
}

Status emptyLog(Session& session) {
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query("PRAGMA wal_checkpoint(TRUNCATE)"));
  QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  // The checkpoint does not fail when another connection keeps it from finishing: its first
  // column says so, and the log still holds what was written.
  if (row && stmt.Int(0) != 0) {
    return Error::WithPayload(
        "another connection to the database kept the checkpoint from "
        "finishing",
        SqliteCode{SQLITE_BUSY});
  }
  return base::OkStatus();
}

namespace {

// What a new pairing deletes, in this order. The counters go too, but the intents that are
// kept (this bridge's own, siblings' receipts) carry revisions of the old sequence: the feeds
// read rows after a cursor in revision order and hand out either the counter or the last
// row's revision as the next cursor, so a counter below those revisions would serve the kept
// rows on every call and hand out cursors past new rows. The counter "intents" therefore
// resumes at the highest revision still kept.
constexpr std::string_view kForget[] = {
    "DELETE FROM document",
    "DELETE FROM number_block",
    "DELETE FROM number_given",
    "DELETE FROM counter",
    "DELETE FROM intent WHERE origin <> '' AND kind <> 'receipt.issued'",
    "DELETE FROM fiscal_terms",
    "INSERT INTO counter (name, value) "
    "SELECT 'intents', rev FROM intent WHERE rev > 0 ORDER BY rev DESC LIMIT 1",
};

}  // namespace

Status SettingsFacet::ForgetPairing(const Context& ctx, const SettingMap& values) {
  return db_.run(ctx, "ForgetPairing", [&](Session& session) -> Status {
    QUARNEL_RETURN_IF_ERROR(session.InTransaction([&](Tx& tx) -> Status {
      QUARNEL_RETURN_IF_ERROR(setSettings(tx, values));
      for (std::string_view sql : kForget) QUARNEL_RETURN_IF_ERROR(tx.Exec(sql));
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("UPDATE fiscal_block SET "
                  "closed_at = CASE WHEN closed_at = 0 THEN ? ELSE closed_at END, "
                  "closed_reason = 'replaced'",
                  db_.now()));
      return setSettings(
          tx, {{"documents.cursor", {}}, {"documents.at", {}}, {"documents.serverClock", {}}});
    }));
    Status emptied = emptyLog(session);
    if (!emptied.Ok()) {
      return Wrap(emptied.Err(),
                  "the offline QR secret is forgotten, but the store's log of writes could not "
                  "be emptied");
    }
    return base::OkStatus();
  });
}

}  // namespace quarnel::store
