// The server's documents, kept by kind with a revision each.
#include "store/documents.h"

#include <charconv>

#include "store/internal/db.h"
#include "store/internal/offline.h"
#include "store/internal/operations.h"

namespace quarnel::store {

using base::Context;
using base::Result;

namespace {

constexpr std::string_view kCursorSetting = "documents.cursor";
constexpr std::string_view kAtSetting = "documents.at";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

Result<std::optional<Bytes>> DocumentsFacet::Document(const Context& ctx, std::string_view kind) {
  return db_.run(ctx, "Document", [&](Session& session) { return documentIn(session, kind); });
}

Result<std::optional<Bytes>> documentIn(Session& session, std::string_view kind) {
  return bytesIn(session, "SELECT body FROM document WHERE kind = ?", kind);
}

Result<std::vector<std::string>> DocumentsFacet::TakeDocuments(const Context& ctx,
                                                               const Documents& documents) {
  return db_.inTransaction(ctx, "TakeDocuments", [&](Tx& tx) -> Result<std::vector<std::string>> {
    // Read once, so that the rows, the stored time of the fetch and the block all carry the same
    // time.
    const std::int64_t taken_at = db_.now();
    std::vector<std::string> changed;
    for (const auto& [kind, body] : documents.kinds) {
      {
        // The inner scope ends the read statement before the same table is written below.
        QUARNEL_ASSIGN_OR_RETURN(Statement held,
                                 tx.Query("SELECT body FROM document WHERE kind = ?", kind));
        QUARNEL_ASSIGN_OR_RETURN(bool row, held.Step());
        // Compares raw bytes, so the same JSON with other spacing counts as changed. An unchanged
        // kind takes no revision and keeps its old taken_at.
        if (row && held.Blob(0) == body) continue;
      }
      // Each changed kind takes a revision of its own: two kinds new to an empty store get 1 and
      // 2.
      QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "documents"));
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO document (kind, body, rev, taken_at) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT (kind) DO UPDATE SET body = excluded.body, rev = excluded.rev, "
                  "taken_at = excluded.taken_at",
                  kind, body, rev, taken_at));
      changed.push_back(kind);
    }
    // Stored even when no body changed, as the decimal text that DocumentsAt parses.
    SettingMap settings{{std::string(kAtSetting), bytesOf(std::to_string(taken_at))}};
    // Writing an empty cursor would lose the place the next fetch continues from, so the stored
    // one stays; the server clock is handled alike.
    if (!documents.cursor.empty()) {
      settings.emplace(kCursorSetting, bytesOf(documents.cursor));
    }
    if (!documents.server_clock.empty()) {
      settings.emplace(kServerClockSetting, bytesOf(documents.server_clock));
    }
    QUARNEL_RETURN_IF_ERROR(setSettings(tx, settings));
    // Comes last but still inside the transaction: a refused block returns its error here, and the
    // documents, revisions and settings written above are undone with it.
    if (documents.block) QUARNEL_RETURN_IF_ERROR(adoptBlock(tx, *documents.block, taken_at));
    return changed;
  });
}

Result<std::string> DocumentsFacet::DocumentsCursor(const Context& ctx) {
  QUARNEL_ASSIGN_OR_RETURN(std::optional<Bytes> value,
                           SettingsFacet(db_).Setting(ctx, kCursorSetting));
  if (!value) return std::string();
  return std::string(value->begin(), value->end());
}

Result<base::WallTime> DocumentsFacet::DocumentsAt(const Context& ctx) {
  QUARNEL_ASSIGN_OR_RETURN(std::optional<Bytes> value, SettingsFacet(db_).Setting(ctx, kAtSetting));
  if (!value || value->empty()) return base::kZeroTime;
  const char* begin = reinterpret_cast<const char*>(value->data());
  const char* end = begin + value->size();
  std::int64_t ms = 0;
  auto [stop, ec] = std::from_chars(begin, end, ms);
  // The whole text has to be a number. For "12x" the parse yields 12 but stops at the x, short of
  // the end, and the zero time is answered; a number too large for 64 bits sets ec.
  if (ec != std::errc() || stop != end) return base::kZeroTime;
  return base::FromUnixMillis(ms);
}

Result<DocumentsPage> DocumentsFacet::DocumentsSince(const Context& ctx, std::int64_t since) {
  // The revision and the rows come from one state of the database, so the cursor handed out
  // never passes over a row that was not returned.
  return db_.inTransaction(ctx, "DocumentsSince", [&](Tx& tx) -> Result<DocumentsPage> {
    DocumentsPage page;
    QUARNEL_ASSIGN_OR_RETURN(page.rev, counterValue(tx, "documents"));
    // With the counter at 3, a cursor of 99 must come from an earlier count. Kept as it is, it
    // would hide every row until the counter had passed 99.
    if (since > page.rev) since = 0;
    QUARNEL_ASSIGN_OR_RETURN(
        Statement stmt,
        tx.Query("SELECT kind, body FROM document WHERE rev > ? ORDER BY kind", since));
    for (;;) {
      QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) return page;
      page.kinds.emplace(stmt.Text(0), stmt.Blob(1));
    }
  });
}

}  // namespace quarnel::store
