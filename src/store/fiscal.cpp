// Fiscal data: the terms of offline receipts, the blocks of receipt numbers, and issuing
// receipts together with their intents.
#include "store/fiscal.h"

#include <fmt/format.h>

#include "store/internal/db.h"
#include "store/internal/fiscal_queries.h"
#include "store/internal/offline.h"
#include "store/internal/operations.h"

namespace quarnel::store {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

const Error ErrNoReceiptRight(
    "this bridge issues no receipt offline now: the server has not given it the right to, or "
    "took it away");
const Error ErrReceiptBlockUsedUp(
    "this bridge has given every number of its block of receipt numbers");
const Error ErrReceiptBlockMismatch(
    "the server's block of receipt numbers is not the block this bridge holds under that id");
const Error ErrReceiptBlockReplaced(
    "the server named a block of receipt numbers that a newer block replaced; its numbers left "
    "are never used");

// The bridges that recorded intents here, one after the other through the index on
// bridge_id: they are a few, however many intents the table holds. No bridge id is empty.
const std::string kNextBridge = "SELECT MIN(bridge_id) FROM intent WHERE bridge_id > ?";
// A bridge's (?2) receipt intent for a page key (?1), looked up by its unique intent key.
const std::string kReceiptIntentOf =
    "SELECT payload, key, origin <> '', seq FROM intent "
    "WHERE key = 'receipt:' || ?2 || ':' || ?1 AND bridge_id = ?2 AND kind = 'receipt.issued'";
// The block's highest number is its latest receipt (a receipt is never dated before the one
// before it), found through the index on (block_id, number).
const std::string kLatestReceipt =
    "SELECT issued_at FROM receipt WHERE block_id = ? ORDER BY number DESC LIMIT 1";

// Both ends count: next 5 and last 7 leave 5, 6 and 7, so 3. A closed block answers 0 even when
// some of its numbers were never given.
std::int64_t FiscalBlock::Left() const {
  if (closed || next > last) return 0;
  return last - next + 1;
}

// Bridge "b1" and page key "k7" give "receipt:b1:k7". kReceiptIntentOf builds the same text in
// SQL, so the two forms must change together, or findReceipt misses the intents that IssueReceipt
// records.
std::string ReceiptIntentKey(std::string_view bridge_id, std::string_view key) {
  return fmt::format("receipt:{}:{}", bridge_id, key);
}

namespace {

// The columns scanBlock reads, in its order.
constexpr std::string_view kBlockColumns =
    "fiscal_block.block_id, scope, series, first_number, last_number, next_number, closed_at > 0";
// A query that selects more columns after these reads them from this offset, as TakeFiscal does
// for the bridge and the closing reason.
constexpr int kBlockColumnCount = ColumnCount(kBlockColumns);

// `first` is the index at which the block's columns start: 0 when they lead the row, 1 after the
// terms, 3 after secret, block id and terms. A column added to kBlockColumns needs its reading
// here at the same place.
FiscalBlock scanBlock(const Statement& stmt, int first) {
  return FiscalBlock{
      .block_id = stmt.Text(first),
      .scope = stmt.Text(first + 1),
      .series = stmt.Text(first + 2),
      .first = stmt.Int(first + 3),
      .last = stmt.Int(first + 4),
      .next = stmt.Int(first + 5),
      .closed = stmt.Flag(first + 6),
  };
}

// The receipt issued here under the page's key, else the receipt intent of any bridge for
// that key (this bridge's own before siblings' copies, then the earliest).
Result<std::optional<Issued>> findReceipt(Tx& tx, std::string_view key) {
  {
    QUARNEL_ASSIGN_OR_RETURN(
        Statement stmt, tx.Query("SELECT payload, intent_key FROM receipt WHERE key = ?", key));
    QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    // A receipt issued here ends the search at once. The two flags say that it was not issued by
    // this call and is no sibling's copy.
    if (row) return std::optional<Issued>(Issued{stmt.Blob(0), stmt.Text(1), false, false});
  }
  // Each bridge's intent key for the page key is looked up by the unique key, so that the
  // lookup stays short however many receipts the table holds, and no statement here needs a
  // temporary table.
  std::optional<Issued> best;
  // This starting rank is never compared: the first hit is taken because `best` is still empty.
  std::pair<bool, std::int64_t> best_rank{true, 0};
  std::string bridge;
  // Walks the bridge ids upwards, each query asking for the smallest id above the last one. The
  // empty string to start with lies below every id.
  for (;;) {
    {
      QUARNEL_ASSIGN_OR_RETURN(Statement next, tx.Query(kNextBridge, bridge));
      QUARNEL_ASSIGN_OR_RETURN(bool row, next.Step());
      std::string id = row ? next.Text(0) : std::string();
      // MIN gives a row even when nothing matches, so the end of the walk shows as an empty id and
      // not as a missing row.
      if (id.empty()) break;
      bridge = std::move(id);
    }
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Query(kReceiptIntentOf, key, bridge));
    QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    // A bridge that has intents but no receipt for this key is passed over; the next one may have
    // it.
    if (!row) continue;
    // This bridge's own intents before siblings' copies, then the earliest.
    const std::pair<bool, std::int64_t> rank{stmt.Flag(2), stmt.Int(3)};
    // Pairs compare the flag first, and false sorts before true: an own intent with seq 90 beats a
    // copy with seq 12, and between two copies seq 12 beats seq 40.
    if (!best || rank < best_rank) {
      best = Issued{stmt.Blob(0), stmt.Text(1), false, stmt.Flag(2)};
      best_rank = rank;
    }
  }
  return best;
}

// The reads a receipt's check makes, in IssueReceipt's transaction.
class TxReads final : public ReceiptReads {
 public:
  // Keeps references only, so it must not outlive the transaction or `held`. IssueReceipt makes it
  // on the stack just for the call of the check.
  TxReads(Tx& tx, const std::optional<HeldFiscal>& held) : tx_(tx), held_(held) {}
  const std::optional<HeldFiscal>& Held() override { return held_; }
  Result<std::optional<Bytes>> Document(std::string_view kind) override {
    // Reads through the open transaction: the check sees the same state that the number is then
    // taken from, and it needs no second use of the connection, which the store would refuse.
    return documentIn(tx_, kind);
  }
  Result<std::optional<Bytes>> Setting(std::string_view name) override {
    return settingIn(tx_, name);
  }

 private:
  Tx& tx_;
  const std::optional<HeldFiscal>& held_;
};

}  // namespace

Result<TakenFiscal> FiscalFacet::TakeFiscal(const Context& ctx, const FiscalTerms& terms) {
  const FiscalBlock& offered = terms.block;
  // Refused before the transaction begins, so nothing is touched. Numbers start at 1 or above, and
  // a block whose first and last are equal is valid and holds one number.
  if (offered.block_id.empty() || terms.bridge_id.empty() || offered.first <= 0 ||
      offered.last < offered.first || terms.terms.empty() || terms.secret.empty()) {
    return Error("the terms of offline receipts are incomplete; they are not taken");
  }
  return db_.inTransaction(ctx, "TakeFiscal", [&](Tx& tx) -> Result<TakenFiscal> {
    const std::int64_t taken_at = db_.now();
    TakenFiscal taken;
    std::string old_block;
    {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt,
                               tx.Query("SELECT block_id FROM fiscal_terms WHERE id = 1"));
      QUARNEL_ASSIGN_OR_RETURN(taken.had_terms, stmt.Step());
      // Remembered now, because the terms' only row is overwritten further down.
      if (taken.had_terms) old_block = stmt.Text(0);
    }
    std::optional<FiscalBlock> held;
    std::string held_bridge;
    std::string held_reason;
    {
      QUARNEL_ASSIGN_OR_RETURN(
          Statement stmt,
          tx.Query(fmt::format("SELECT {}, bridge_id, closed_reason FROM fiscal_block "
                               "WHERE block_id = ?",
                               kBlockColumns),
                   offered.block_id));
      QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      // Copied out of the row, since the statement ends with this scope and the branches below
      // need the values.
      if (row) {
        held = scanBlock(stmt, 0);
        held_bridge = stmt.Text(kBlockColumnCount);
        held_reason = stmt.Text(kBlockColumnCount + 1);
      }
    }
    if (!held) {
      // A new block starts at the server's next number but never below its own first: first 100
      // with next 0 starts at 100.
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO fiscal_block (block_id, bridge_id, scope, series, first_number, "
                  "last_number, next_number, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  offered.block_id, terms.bridge_id, offered.scope, offered.series, offered.first,
                  offered.last, std::max(offered.next, offered.first), taken_at));
    } else if (held->scope != offered.scope || held->series != offered.series ||
               held->first != offered.first || held->last != offered.last) {
      // A known id must come with the same scope, series and range. The error ends the
      // transaction, so the held block and the old terms stay as they were.
      return base::WrapText(
          ErrReceiptBlockMismatch,
          fmt::format("{}: {} holds {} {} to {} here and {} {} to {} in the server's answer",
                      ErrReceiptBlockMismatch.Text(), offered.block_id, held->series, held->first,
                      held->last, offered.series, offered.first, offered.last));
    } else if (held_reason == "replaced" || held_bridge != terms.bridge_id) {
      // A replaced block stays shut for good, whereas one closed as 'withdrawn' goes on to the
      // branch below and is opened again. A block recorded for another bridge is refused in the
      // same way.
      return base::WrapText(
          ErrReceiptBlockReplaced,
          fmt::format("{} ({})", ErrReceiptBlockReplaced.Text(), offered.block_id));
    } else {
      // The numbering never goes back, whatever next number the server names.
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("UPDATE fiscal_block SET next_number = max(next_number, ?), closed_at = 0, "
                  "closed_reported = 0, closed_reason = '' WHERE block_id = ?",
                  offered.next, offered.block_id));
      // `held` was read before the update, so it tells whether the block was closed until now.
      // With a held next number of 57, a server that says 40 leaves it at 57, and one that says 60
      // moves it to 60.
      taken.reopened = held->closed;
    }
    // Marks every other block as replaced, also those already closed as withdrawn, which keep
    // their first closing time. This mark is what the check above reads when the server names such
    // a block again.
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("UPDATE fiscal_block SET "
                "closed_at = CASE WHEN closed_at = 0 THEN ? ELSE closed_at END, "
                "closed_reason = 'replaced' WHERE block_id <> ? AND closed_reason <> 'replaced'",
                taken_at, offered.block_id));
    // The fixed id 1 keeps the table at one row, so new terms overwrite the old secret.
    QUARNEL_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO fiscal_terms (id, terms, secret, block_id, taken_at) VALUES (1, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET terms = excluded.terms, secret = excluded.secret, "
        "block_id = excluded.block_id, taken_at = excluded.taken_at",
        terms.terms, terms.secret, offered.block_id, taken_at));
    // Set only when the block id differs: taking the same block again renews the terms and
    // replaces nothing.
    if (!old_block.empty() && old_block != offered.block_id) taken.replaced_block = old_block;
    return taken;
  });
}

Result<bool> FiscalFacet::DropFiscal(const Context& ctx) {
  return db_.run(ctx, "DropFiscal", [&](Session& session) -> Result<bool> {
    // The deletion has a transaction of its own inside the run, so that it has ended before the
    // log is emptied below. Wrapping the whole call in one transaction would put the emptying
    // before the commit.
    QUARNEL_ASSIGN_OR_RETURN(bool dropped, session.InTransaction([&](Tx& tx) -> Result<bool> {
      QUARNEL_ASSIGN_OR_RETURN(std::int64_t deleted,
                               tx.Change("DELETE FROM fiscal_terms WHERE id = 1"));
      // Runs even when no terms were held. Only open blocks are touched, so a replaced one keeps
      // its reason and cannot be reopened as a withdrawn one can.
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("UPDATE fiscal_block SET closed_at = ?, closed_reason = 'withdrawn' "
                  "WHERE closed_at = 0",
                  db_.now()));
      return deleted > 0;
    }));
    if (!dropped) return false;
    // No copy of the forgotten secret may stay in the log.
    Status emptied = emptyLog(session);
    if (!emptied.Ok()) {
      // The deletion is already committed here: this error reports the log alone, and the terms do
      // not come back.
      return Wrap(emptied.Err(),
                  "the offline QR secret is forgotten, but the store's log of writes could not "
                  "be emptied");
    }
    return true;
  });
}

Result<std::optional<HeldFiscal>> FiscalFacet::Fiscal(const Context& ctx) {
  // The inner join answers nothing when the terms' block has no row, the same as when there are no
  // terms. The secret is not selected, so it does not reach callers by this way.
  static const std::string sql = fmt::format(
      "SELECT fiscal_terms.terms, {} FROM fiscal_terms "
      "JOIN fiscal_block ON fiscal_block.block_id = fiscal_terms.block_id "
      "WHERE fiscal_terms.id = 1",
      kBlockColumns);
  return db_.run(ctx, "Fiscal", [&](Session& session) -> Result<std::optional<HeldFiscal>> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql));
    QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return std::optional<HeldFiscal>();
    return std::optional<HeldFiscal>(HeldFiscal{stmt.Blob(0), scanBlock(stmt, 1)});
  });
}

Result<std::vector<FiscalBlock>> FiscalFacet::FiscalReportable(const Context& ctx,
                                                               std::string_view bridge_id) {
  // A closed block is listed until its end has been reported, and the block of the current terms
  // is listed every time. In the ordering, `closed_at = 0` is 0 for closed blocks and 1 for the
  // open one, so closed blocks come first, oldest closing first, and the open one last.
  static const std::string sql = fmt::format(
      "SELECT {} FROM fiscal_block WHERE bridge_id = ? AND ("
      "(closed_at > 0 AND (closed_reported = 0 OR next_number > reported_next)) OR "
      "(closed_at = 0 AND block_id IN (SELECT block_id FROM fiscal_terms WHERE id = 1))) "
      "ORDER BY closed_at = 0, closed_at, block_id",
      kBlockColumns);
  return db_.run(ctx, "FiscalReportable",
                 [&](Session& session) -> Result<std::vector<FiscalBlock>> {
                   QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql, bridge_id));
                   std::vector<FiscalBlock> blocks;
                   for (;;) {
                     QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
                     if (!row) return blocks;
                     blocks.push_back(scanBlock(stmt, 0));
                   }
                 });
}

Status FiscalFacet::FiscalReported(const Context& ctx, const FiscalReport& report) {
  return db_.run(ctx, "FiscalReported", [&](Session& session) {
    // A report may lag behind the block. For a closed block with next number 12, a report of 10
    // leaves it listed by FiscalReportable and a report of 12 settles it. The max keeps a late,
    // older report from moving reported_next back.
    return session.Exec(
        "UPDATE fiscal_block SET reported_next = max(reported_next, ?1), "
        "closed_reported = CASE WHEN closed_at > 0 AND ?1 >= next_number THEN 1 "
        "ELSE closed_reported END WHERE block_id = ?2",
        report.next, report.block_id);
  });
}

Result<std::optional<Issued>> FiscalFacet::FindReceipt(const Context& ctx, std::string_view key) {
  // The search is made of several queries, and the transaction lets them all see one state.
  return db_.inTransaction(ctx, "FindReceipt", [&](Tx& tx) { return findReceipt(tx, key); });
}

Result<Issued> FiscalFacet::IssueReceipt(const Context& ctx, const ReceiptBuilder& build,
                                         std::string_view key, std::string_view order_id,
                                         std::string_view after_intent, std::string_view bridge_id,
                                         std::string_view staff_user_id,
                                         std::string_view device_clock, const ReceiptCheck& check) {
  // The two emptiness tests are equal when both the order id and the intent are given or both are
  // missing; exactly one of them has to name the order.
  if (key.empty() || bridge_id.empty() || order_id.empty() == after_intent.empty()) {
    return Error("a receipt is issued under a key, by a bridge, for one order");
  }
  // All steps from the search to the two inserts are one transaction. An error on the way, also
  // one from `check` or `build`, undoes the number taken, so a failed receipt leaves no gap in the
  // numbering.
  return db_.inTransaction(ctx, "IssueReceipt", [&](Tx& tx) -> Result<Issued> {
    // A receipt key issues at most one receipt, however often it is asked.
    QUARNEL_ASSIGN_OR_RETURN(std::optional<Issued> found, findReceipt(tx, key));
    // Comes before the check and the terms, so a repeated request gets its receipt back even after
    // the right was withdrawn or the block used up.
    if (found) return std::move(*found);
    // The terms with their block, read once for the check and the slot.
    static const std::string terms_sql = fmt::format(
        "SELECT fiscal_terms.secret, fiscal_terms.block_id, fiscal_terms.terms, {} "
        "FROM fiscal_terms LEFT JOIN fiscal_block ON fiscal_block.block_id = fiscal_terms.block_id "
        "WHERE fiscal_terms.id = 1",
        kBlockColumns);
    bool have_terms = false;
    ReceiptSlot slot;
    std::string block_id;
    std::optional<HeldFiscal> held;
    {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Query(terms_sql));
      // The left join keeps the terms' row when its block is gone: have_terms is then true while
      // `held` stays empty, and the receipt is refused further down.
      QUARNEL_ASSIGN_OR_RETURN(have_terms, stmt.Step());
      if (have_terms) {
        slot.secret = stmt.Blob(0);
        block_id = stmt.Text(1);
        // No block is held under an empty id: an empty one is the join finding none.
        FiscalBlock block = scanBlock(stmt, 3);
        if (!block.block_id.empty()) held = HeldFiscal{stmt.Blob(2), std::move(block)};
      }
    }
    // Runs before anything is written and while `held` is whole; its parts are moved into the slot
    // afterwards. Its refusal also comes ahead of the error for missing terms, in which case it
    // sees an empty `held`.
    if (check) {
      TxReads reads(tx, held);
      QUARNEL_RETURN_IF_ERROR(check(reads));
    }
    const std::string intent_key = ReceiptIntentKey(bridge_id, key);
    QUARNEL_ASSIGN_OR_RETURN(bool recorded,
                             exists(tx, "SELECT 1 FROM intent WHERE key = ?", intent_key));
    // findReceipt has already answered for a receipt intent of this bridge under the key, so a hit
    // here is a record of another kind or of another bridge.
    if (recorded) return ErrKeyRecordedOtherwise;
    if (!have_terms) return ErrNoReceiptRight;
    // A block that is gone takes no number below, which refuses the receipt.
    if (held) slot.terms = std::move(held->terms);
    if (!after_intent.empty()) {
      // The order may itself exist only as an intent. It has to be the placing of an order,
      // recorded by this bridge or copied from a sibling.
      QUARNEL_ASSIGN_OR_RETURN(bool head,
                               exists(tx,
                                      "SELECT 1 FROM intent WHERE key = ? AND kind = 'order.place' "
                                      "AND (bridge_id = ? OR origin <> '')",
                                      after_intent, bridge_id));
      if (!head) return ErrUnknownAfterIntent;
    }
    QUARNEL_ASSIGN_OR_RETURN(std::int64_t unsent, unsentOwnIntents(tx, 1));
    // Refuses at the limit itself, since this receipt would add one more.
    if (unsent >= kMaxIntents) return ErrTooManyIntents;
    {
      // One conditional update takes the number, so two receipts never share one. The block
      // was read above in this transaction: the number is its next as read then.
      QUARNEL_ASSIGN_OR_RETURN(std::int64_t taken,
                               tx.Change("UPDATE fiscal_block SET next_number = next_number + 1 "
                                         "WHERE block_id = ? AND bridge_id = ? AND closed_at = 0 "
                                         "AND next_number <= last_number",
                                         block_id, bridge_id));
      if (taken == 1 && held) {
        slot.block = std::move(held->block);
        // The receipt gets the value from before the increment: with next at 41 its number is 41,
        // and the slot's block then says 42, as the row does.
        slot.number = slot.block.next++;
      }
    }
    // An empty id means that the update matched no row. A block that is still open for this bridge
    // can only have run out of numbers; one that is closed, gone or another bridge's means there
    // is no right to issue.
    if (slot.block.block_id.empty()) {
      QUARNEL_ASSIGN_OR_RETURN(
          bool open_here,
          exists(
              tx,
              "SELECT 1 FROM fiscal_block WHERE block_id = ? AND bridge_id = ? AND closed_at = 0",
              block_id, bridge_id));
      return open_here ? ErrReceiptBlockUsedUp : ErrNoReceiptRight;
    }
    {
      // The new receipt is not inserted yet, so this finds the one before it in the block. For a
      // block's first receipt last_issued stays unset, and the builder has no earlier time to keep
      // to.
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Query(kLatestReceipt, block_id));
      QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (row && stmt.Int(0) > 0) slot.last_issued = base::FromUnixMillis(stmt.Int(0));
    }
    // The builder runs inside the transaction, with the number already taken, so it must work from
    // the slot alone: a call into the store would ask for the connection that is held here.
    QUARNEL_ASSIGN_OR_RETURN(BuiltReceipt built, build(slot));
    // A receipt with no bytes or no time is refused before either row is written, and the number
    // goes back with the transaction.
    if (built.receipt.empty() || base::IsZero(built.issued_at)) {
      return Error("a receipt was built as nothing");
    }
    QUARNEL_ASSIGN_OR_RETURN(std::string server_clock, serverClockIn(tx));
    QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "intents"));
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO intent (key, bridge_id, staff_user_id, server_clock, kind, order_id, "
                "after_intent, offline_printed, payload, device_clock, recorded_at, state, rev) "
                "VALUES (?, ?, ?, ?, 'receipt.issued', ?, ?, '', ?, ?, ?, 'waiting', ?)",
                intent_key, bridge_id, staff_user_id, server_clock, order_id, after_intent,
                built.receipt, device_clock, db_.now(), rev));
    // The same payload is kept twice: the intent is what gets sent, and this row answers later
    // requests for the page key and gives the next receipt its earliest date. Written together,
    // neither can exist without the other.
    QUARNEL_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO receipt (key, intent_key, block_id, number, payload, issued_at) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        key, intent_key, block_id, slot.number, built.receipt, base::UnixMillis(built.issued_at)));
    return Issued{built.receipt, intent_key, true, false};
  });
}

// Takes in siblings' copies and every state but 'done', so it can list more than ReceiptsWaiting
// counts, which looks at one bridge's own intents in two states.
Result<std::vector<Intent>> FiscalFacet::UnsentReceipts(const Context& ctx) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM intent WHERE kind = 'receipt.issued' AND state <> 'done' ORDER BY seq",
      kIntentColumns);
  return db_.run(ctx, "UnsentReceipts", [&](Session& session) -> Result<std::vector<Intent>> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql));
    return scanIntents(stmt);
  });
}

Result<std::int64_t> FiscalFacet::ReceiptsWaiting(const Context& ctx, std::string_view bridge_id) {
  return db_.run(ctx, "ReceiptsWaiting", [&](Session& session) {
    return countOf(session,
                   "SELECT COUNT(*) FROM intent WHERE kind = 'receipt.issued' AND bridge_id = ? "
                   "AND origin = '' AND state IN ('waiting', 'sending')",
                   bridge_id);
  });
}

}  // namespace quarnel::store
