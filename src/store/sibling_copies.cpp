// Siblings' copies of intents: taking a sibling's rows, the siblings' feed, replaying the
// copies of silent siblings, and pruning the copies of bridges that left.
#include <fmt/format.h>

#include <limits>

#include "store/copies.h"
#include "store/internal/db.h"
#include "store/internal/offline.h"
#include "store/internal/operations.h"

namespace quarnel::store {

using base::Context;
using base::Result;
using base::Status;

namespace {

// A copy's state moves only forward in this order; any other text ranks below all three.
int stateRank(std::string_view state) {
  if (state == kIntentWaiting) return 0;
  if (state == kIntentSending) return 1;
  if (state == kIntentDone) return 2;
  // An unknown state ranks -1, which works in two ways: TakeCopies passes over an incoming row
  // that has one, while a held copy with one can still move, since even waiting ranks 0.
  return -1;
}

// A done row older than this is not copied any more.
constexpr std::int64_t kCopyAgeMs = 7LL * 24 * 60 * 60 * 1000;

// Stores a sibling's row under a revision from this store's own counter; the revision the row came
// with is not used. The row's origin is bound twice, as bridge_id and as origin, so a copy's
// bridge is the sibling that took the intent.
Status insertCopy(Tx& tx, const Intent& row, std::int64_t now) {
  QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "intents"));
  // A done copy gets this bridge's time as done_at, not the sibling's; an unsent one gets 0.
  const bool done = row.state == kIntentDone;
  return tx.Exec(
      "INSERT INTO intent (key, bridge_id, staff_user_id, server_clock, kind, order_id, "
      "after_intent, offline_printed, payload, device_clock, recorded_at, state, outcome, "
      "reason, result_order_id, order_number, rev, done_at, origin) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      row.key, row.origin, row.staff_user_id, row.server_clock, row.kind, row.order_id,
      row.after_intent, printedText(row.offline_printed), row.payload, row.device_clock,
      base::IsZero(row.recorded_at) ? now : base::UnixMillis(row.recorded_at), row.state,
      row.outcome, row.reason, row.result_order_id, row.order_number, rev, done ? now : 0,
      row.origin);
}

// Moves a held copy forward to the row's state; nothing else of the copy ever changes.
Status moveCopy(Tx& tx, const Intent& row, std::int64_t now) {
  // A move takes a fresh revision just as an insert does, so a change of state shows in the
  // intents counter too.
  QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "intents"));
  if (row.state == kIntentDone) {
    return tx.Exec(
        "UPDATE intent SET state = 'done', outcome = ?, reason = ?, result_order_id = ?, "
        "order_number = ?, done_at = ?, rev = ? WHERE key = ?",
        row.outcome, row.reason, row.result_order_id, row.order_number, now, rev, row.key);
  }
  return tx.Exec("UPDATE intent SET state = ?, rev = ? WHERE key = ?", row.state, rev, row.key);
}

}  // namespace

Result<Copied> CopiesFacet::TakeCopies(const Context& ctx, std::string_view self,
                                       const std::vector<Intent>& rows) {
  // The count, the look-ups and the writes share one transaction, so the limit below is checked
  // against the same state that the inserts change.
  return db_.inTransaction(ctx, "TakeCopies", [&](Tx& tx) -> Result<Copied> {
    const std::int64_t taken_at = db_.now();
    // Counted once for the whole batch and then raised for each unsent insert. A copy that becomes
    // done within the batch does not lower it, so the room it frees counts from the next call on.
    QUARNEL_ASSIGN_OR_RETURN(std::int64_t unsent,
                             countOf(tx,
                                     "SELECT COUNT(*) FROM intent "
                                     "WHERE origin <> '' AND state IN ('waiting', 'sending')"));
    Copied copied;
    for (const Intent& row : rows) {
      // An empty origin marks an own intent in this table, so a row without one would be stored as
      // if this bridge had taken it. Rows whose origin is self are this bridge's own intents
      // coming back.
      if (row.origin.empty() || row.origin == self || row.key.empty() || stateRank(row.state) < 0) {
        continue;
      }
      std::optional<std::string> held_state;
      bool held_own = false;
      {
        // The inner scope ends this read before the same row is written. What is needed later is
        // kept in held_state and held_own.
        QUARNEL_ASSIGN_OR_RETURN(
            Statement held, tx.Query("SELECT state, origin FROM intent WHERE key = ?", row.key));
        QUARNEL_ASSIGN_OR_RETURN(bool found, held.Step());
        if (found) {
          held_state = held.Text(0);
          held_own = held.Text(1).empty();
        }
      }
      if (!held_state) {
        const bool done = row.state == kIntentDone;
        // The age rule concerns done rows not held yet. A row recorded exactly seven days ago is
        // still taken, and one with no recording time is not treated as old, because insertCopy
        // gives it the current time.
        if (done && !base::IsZero(row.recorded_at) &&
            base::UnixMillis(row.recorded_at) < taken_at - kCopyAgeMs) {
          continue;
        }
        if (!done) {
          if (unsent >= kMaxIntents) {
            // Goes on instead of stopping: later rows in the batch may be done, or may move a held
            // copy, and neither needs room.
            copied.full = true;
            continue;
          }
          ++unsent;
        }
        // When a batch names a key twice, the second row finds the one inserted here and is
        // handled as a move, so the key is in new_keys once.
        QUARNEL_RETURN_IF_ERROR(insertCopy(tx, row, taken_at));
        copied.new_keys.push_back(row.key);
        ++copied.changed;
        continue;
      }
      // A copy never overwrites an own intent, and a done copy never changes again.
      if (held_own || *held_state == kIntentDone) continue;
      // An equal rank is passed over as well, so a sibling repeating a row uses up no revision and
      // does not count as changed.
      if (stateRank(row.state) <= stateRank(*held_state)) continue;
      QUARNEL_RETURN_IF_ERROR(moveCopy(tx, row, taken_at));
      ++copied.changed;
    }
    return copied;
  });
}

Result<std::int64_t> CopiesFacet::IntentRev(const Context& ctx) {
  return db_.inTransaction(ctx, "IntentRev", [](Tx& tx) { return counterValue(tx, "intents"); });
}

Result<IntentsPage> CopiesFacet::PeerIntents(const Context& ctx, std::string_view self,
                                             std::string_view asker,
                                             const std::vector<std::string>& origins,
                                             std::int64_t since, std::int64_t n) {
  QUARNEL_ASSIGN_OR_RETURN(IntentsPage page, intentsFeed(db_, ctx, self, asker, origins, since, n));
  // Every row names the bridge that took it.
  for (Intent& intent : page.intents) {
    // Own rows are stored with an empty origin. The asker's TakeCopies would pass over such a row,
    // so the name is filled in here.
    if (intent.origin.empty()) intent.origin = std::string(self);
  }
  return page;
}

Result<std::int64_t> CopiesFacet::PruneCopies(const Context& ctx,
                                              const std::vector<std::string>& keep,
                                              base::WallTime cut_off) {
  std::string kept;
  // With no sibling to keep, the clause is left out and copies of all origins fall under the time
  // rule alone.
  if (!keep.empty()) {
    kept = fmt::format(" AND origin NOT IN ({})", Session::Placeholders(keep.size()));
  }
  // The unsent receipts of a bridge that left the shop stay until they are done.
  const std::string intents_sql = fmt::format(
      "DELETE FROM intent WHERE origin <> ''{} AND recorded_at < ? "
      "AND NOT (kind = 'receipt.issued' AND state <> 'done')",
      kept);
  const std::string numbers_sql =
      fmt::format("DELETE FROM number_given WHERE origin <> ''{} AND given_at < ?", kept);
  const std::int64_t cut = base::UnixMillis(cut_off);
  // Binds in the order of the placeholders, origins first and the cut last. Both statements are
  // built in that shape, so a change to one must be made to the other.
  auto bound = [&](Statement& stmt) {
    int index = 0;
    for (const std::string& origin : keep) stmt.Bind(++index, origin);
    stmt.Bind(++index, cut);
  };
  return db_.inTransaction(ctx, "PruneCopies", [&](Tx& tx) -> Result<std::int64_t> {
    std::int64_t deleted = 0;
    {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Prepare(intents_sql));
      bound(stmt);
      QUARNEL_RETURN_IF_ERROR(stmt.Run());
      // changes() tells of the latest finished delete, so it is read before number_given is
      // pruned. The result therefore counts intents and leaves out the numbers.
      QUARNEL_ASSIGN_OR_RETURN(deleted, countOf(tx, "SELECT changes()"));
    }
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Prepare(numbers_sql));
    bound(stmt);
    QUARNEL_RETURN_IF_ERROR(stmt.Run());
    return deleted;
  });
}

Result<std::vector<std::string>> CopiesFacet::CopyOrigins(const Context& ctx) {
  return db_.run(ctx, "CopyOrigins", [&](Session& session) -> Result<std::vector<std::string>> {
    QUARNEL_ASSIGN_OR_RETURN(
        Statement stmt,
        session.Query("SELECT DISTINCT origin FROM intent "
                      "WHERE origin <> '' AND state IN ('waiting', 'sending') ORDER BY origin"));
    std::vector<std::string> origins;
    for (;;) {
      QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) return origins;
      origins.push_back(stmt.Text(0));
    }
  });
}

Result<PendingBatch> CopiesFacet::PendingCopies(const Context& ctx,
                                                const std::vector<std::string>& origins,
                                                std::int64_t n) {
  if (origins.empty() || n < 1) return PendingBatch();
  // Copies go by the sibling's recording time, not by the order they were copied in; a
  // window starts after the last row of the one before.
  const std::string sql = fmt::format(
      "SELECT {}, seq, after_intent <> '' FROM intent "
      "WHERE origin IN ({}) AND state IN ('waiting', 'sending') AND {} "
      "AND (recorded_at, after_intent <> '', seq) > (?, ?, ?) "
      "ORDER BY recorded_at, after_intent <> '', seq LIMIT ?",
      kIntentColumns, Session::Placeholders(origins.size()), retryDue("?"));
  // One time serves all windows and the look-ups, so a retry that falls due during the walk does
  // not alter what is pending halfway through.
  const std::int64_t due = db_.now();
  // The three values are the place of the last row read, in the order of the sort. The start lies
  // before any real recording time, so the first window begins at the first row.
  std::int64_t after_recorded = std::numeric_limits<std::int64_t>::min();
  std::int64_t after_follows = 0;
  std::int64_t after_seq = 0;
  // Each call reads one window in its own run and moves the place forward through the captured
  // variables. Because the place is a row's values and not an offset, rows that become done
  // between windows do not shift the next one.
  auto next_window = [&](std::int64_t limit) {
    return db_.run(ctx, "PendingCopies", [&](Session& session) -> Result<std::vector<Intent>> {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Prepare(sql));
      int index = 0;
      for (const std::string& origin : origins) stmt.Bind(++index, origin);
      // The retry condition stands between the origin list and the row comparison in the SQL, so
      // its time is bound here.
      stmt.Bind(++index, due);
      stmt.Bind(++index, after_recorded);
      stmt.Bind(++index, after_follows);
      stmt.Bind(++index, after_seq);
      stmt.Bind(++index, limit);
      std::vector<Intent> rows;
      for (;;) {
        QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
        if (!row) return rows;
        QUARNEL_ASSIGN_OR_RETURN(Intent intent, scanIntent(stmt));
        after_recorded = base::UnixMillis(intent.recorded_at);
        // The two columns after the intent's own are seq and then the predecessor flag, while the
        // comparison binds the flag before seq.
        after_seq = stmt.Int(kIntentColumnCount);
        after_follows = stmt.Int(kIntentColumnCount + 1);
        rows.push_back(std::move(intent));
      }
    });
  };
  return pendingFromWindows(n, next_window, pendingLookups(db_, ctx, due));
}

// Also counts copies whose retry time is still ahead, which PendingCopies leaves out.
Result<std::int64_t> CopiesFacet::CopiesWaiting(const Context& ctx) {
  return db_.run(ctx, "CopiesWaiting", [&](Session& session) {
    return countOf(session,
                   "SELECT COUNT(*) FROM intent WHERE origin <> '' "
                   "AND state IN ('waiting', 'sending')");
  });
}

}  // namespace quarnel::store
