// The block of order numbers, handing numbers out, and the siblings' copies of numbers.
#include "store/numbers.h"

#include <fmt/format.h>

#include "store/internal/db.h"
#include "store/internal/offline.h"
#include "store/internal/operations.h"

namespace quarnel::store {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// GiveNumber answers this when no row of number_block is held, and the error below when the row is
// there but its next number has passed its last.
const Error ErrNoNumberBlock(
    "this bridge holds no order numbers: the server has not given it a block yet");
const Error ErrNumberBlockUsedUp("this bridge has handed out every order number of its block");

// Both ends count: next 12 and last 14 leave 3. A used-up block has its next number one past its
// last, which gives 0.
std::int64_t NumberBlock::Left() const {
  return last_number < next_number ? 0 : last_number - next_number + 1;
}

// Four digits are a minimum width, not a limit: with prefix "A", 7 becomes "A-0007" and 12345
// becomes "A-12345".
std::string FormatNumber(std::string_view prefix, std::int64_t number) {
  return fmt::format("{}-{:04d}", prefix, number);
}

Status adoptBlock(Tx& tx, const NumberBlock& block, std::int64_t now) {
  if (block.block_id.empty() || block.prefix.empty()) {
    return Error("the server's block of order numbers has no id or no prefix; it is not taken");
  }
  if (block.last_number < block.first_number || block.first_number <= 0) {
    return Error(fmt::format(
        "the server's block of order numbers runs from {} to {}, which is no block; it is not "
        "taken",
        block.first_number, block.last_number));
  }
  // A next number below the range, such as 0, is raised to the first: 101 to 200 with next 0 is
  // offered from 101. One past the last number is kept, and the block then counts as used up. In
  // the upsert, bare column names mean the row already held: held next 140 and the same block
  // offered at 120 stay at 140, while another block id starts at 120.
  const std::int64_t offered = std::max(block.next_number, block.first_number);
  // The server repeating the block it reserved never makes a number come round again; a new
  // block starts where the server says.
  return tx.Exec(
      "INSERT INTO number_block "
      "(id, block_id, prefix, first_number, last_number, next_number, received_at) "
      "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT (id) DO UPDATE SET "
      "next_number = CASE WHEN block_id = excluded.block_id "
      "THEN max(next_number, excluded.next_number) ELSE excluded.next_number END, "
      "block_id = excluded.block_id, prefix = excluded.prefix, "
      "first_number = excluded.first_number, last_number = excluded.last_number, "
      "received_at = excluded.received_at",
      block.block_id, block.prefix, block.first_number, block.last_number, offered, now);
}

Result<std::optional<std::string>> blockIn(Tx& tx) {
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt,
                           tx.Query("SELECT block_id FROM number_block WHERE id = 1"));
  QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(stmt.Text(0));
}

Result<std::optional<NumberBlock>> NumbersFacet::Block(const Context& ctx) {
  return db_.run(ctx, "Block", [&](Session& session) -> Result<std::optional<NumberBlock>> {
    QUARNEL_ASSIGN_OR_RETURN(
        Statement stmt,
        session.Query("SELECT block_id, prefix, first_number, last_number, next_number "
                      "FROM number_block WHERE id = 1"));
    QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return std::optional<NumberBlock>();
    return std::optional<NumberBlock>(NumberBlock{
        .block_id = stmt.Text(0),
        .prefix = stmt.Text(1),
        .first_number = stmt.Int(2),
        .last_number = stmt.Int(3),
        .next_number = stmt.Int(4),
    });
  });
}

// 0 means that no block is held, since adoptBlock refuses a first number below 1. A used-up block
// still answers last_number + 1, so a positive answer does not promise that a number is left.
Result<std::int64_t> NumbersFacet::NextNumber(const Context& ctx) {
  QUARNEL_ASSIGN_OR_RETURN(std::optional<NumberBlock> block, Block(ctx));
  return block ? block->next_number : 0;
}

// Lookup, taking and recording share one transaction: a failure after the update also undoes the
// step of next_number, so no number is lost, and asking again with the same key gets the number
// recorded for it.
Result<std::string> NumbersFacet::GiveNumber(const Context& ctx, std::string_view key) {
  if (key.empty()) return Error("a number is asked for with a key");
  return db_.inTransaction(ctx, "GiveNumber", [&](Tx& tx) -> Result<std::string> {
    {
      // A key numbered before, here or by a sibling, keeps its number.
      QUARNEL_ASSIGN_OR_RETURN(Statement given,
                               tx.Query("SELECT number FROM number_given WHERE key = ?", key));
      QUARNEL_ASSIGN_OR_RETURN(bool row, given.Step());
      if (row) return given.Text(0);
    }
    std::string block_id;
    std::string number;
    {
      // One conditional update takes the number, so two keys never share one. The block is
      // read back in the same transaction (see bump for why not with RETURNING).
      QUARNEL_ASSIGN_OR_RETURN(std::int64_t taken,
                               tx.Change("UPDATE number_block SET next_number = next_number + 1 "
                                         "WHERE id = 1 AND next_number <= last_number"));
      // No row changed either because there is no block or because it is used up; blockIn tells
      // the two apart.
      if (taken != 1) {
        QUARNEL_ASSIGN_OR_RETURN(std::optional<std::string> held, blockIn(tx));
        return held ? ErrNumberBlockUsedUp : ErrNoNumberBlock;
      }
      // The update has already moved next_number on, so the number taken is one less: 12 became
      // 13, and 12 is handed out.
      QUARNEL_ASSIGN_OR_RETURN(
          Statement block,
          tx.Query("SELECT block_id, prefix, next_number - 1 FROM number_block WHERE id = 1"));
      QUARNEL_RETURN_IF_ERROR(block.Step().AsStatus());
      block_id = block.Text(0);
      number = FormatNumber(block.Text(1), block.Int(2));
    }
    QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "intents"));
    // No origin is named here, unlike for copies: PeerNumbers takes the rows with an empty origin
    // as this bridge's own.
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO number_given (key, number, block_id, given_at, rev) "
                "VALUES (?, ?, ?, ?, ?)",
                key, number, block_id, db_.now(), rev));
    return number;
  });
}

// Answers how many copies were new. One failing write undoes the whole list, while copies that are
// skipped fail nothing.
Result<std::int64_t> NumbersFacet::TakeNumberCopies(const Context& ctx, std::string_view self,
                                                    const std::vector<NumberCopy>& copies) {
  return db_.inTransaction(ctx, "TakeNumberCopies", [&](Tx& tx) -> Result<std::int64_t> {
    const std::int64_t given_at = db_.now();
    std::int64_t added = 0;
    for (const NumberCopy& copy : copies) {
      // Numbers of this bridge that come back through a sibling are passed over, as are copies
      // lacking an origin, key or number.
      if (copy.origin.empty() || copy.origin == self || copy.key.empty() || copy.number.empty()) {
        continue;
      }
      {
        // The first number stored for a key stays, also when the key comes twice in one list, as
        // the earlier insert is visible here. Skipping before the bump keeps a repeated list from
        // moving the counter.
        QUARNEL_ASSIGN_OR_RETURN(Statement held,
                                 tx.Query("SELECT 1 FROM number_given WHERE key = ?", copy.key));
        QUARNEL_ASSIGN_OR_RETURN(bool row, held.Step());
        if (row) continue;
      }
      // The copy gets a revision of this store's own counter, so that PeerNumbers can pass it on
      // in the same order as numbers given here.
      QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "intents"));
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO number_given (key, number, block_id, given_at, origin, rev) "
                  "VALUES (?, ?, ?, ?, ?, ?)",
                  copy.key, copy.number, copy.block_id, given_at, copy.origin, rev));
      ++added;
    }
    return added;
  });
}

Result<NumbersPage> NumbersFacet::PeerNumbers(const Context& ctx, std::string_view self,
                                              std::string_view asker,
                                              const std::vector<std::string>& origins,
                                              std::int64_t since, std::int64_t n) {
  // At least one row per page, as the cut below reads revs[n - 1].
  n = std::max<std::int64_t>(n, 1);
  std::string copies;
  if (!origins.empty()) {
    copies =
        fmt::format(" OR (origin <> ? AND origin IN ({}))", Session::Placeholders(origins.size()));
  }
  // The parentheses matter: AND binds tighter than OR, so without them own rows would be answered
  // whatever their revision.
  const std::string sql = fmt::format(
      "SELECT key, number, block_id, origin, rev FROM number_given "
      "WHERE (origin = ''{}) AND rev > ? ORDER BY rev LIMIT ?",
      copies);
  return db_.inTransaction(ctx, "PeerNumbers", [&](Tx& tx) -> Result<NumbersPage> {
    NumbersPage page;
    // Read in the same transaction as the rows, so the cursor answered at the end cannot pass a
    // number that this page did not see.
    QUARNEL_ASSIGN_OR_RETURN(std::int64_t current, counterValue(tx, "intents"));
    // A cursor ahead of the counter comes from before the counter was reset; the feed then starts
    // over. With a counter at 12, since 900 would otherwise find nothing.
    if (since > current) since = 0;
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Prepare(sql));
    int index = 0;
    // The binds follow the placeholders' order in the text; without origins the clause is absent
    // and the asker must not be bound.
    if (!origins.empty()) {
      stmt.Bind(++index, asker);
      for (const std::string& origin : origins) stmt.Bind(++index, origin);
    }
    stmt.Bind(++index, since);
    // The one row beyond the page only shows that more is waiting.
    stmt.Bind(++index, n + 1);
    std::vector<std::int64_t> revs;
    for (;;) {
      QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      NumberCopy copy{stmt.Text(0), stmt.Text(1), stmt.Text(2), stmt.Text(3)};
      // The receiver's TakeNumberCopies skips copies without an origin, so own rows go out under
      // this bridge's name.
      if (copy.origin.empty()) copy.origin = std::string(self);
      page.numbers.push_back(std::move(copy));
      revs.push_back(stmt.Int(4));
    }
    // With n = 2 and revisions 5, 9 and 12, the third row is dropped and next is 9, so the
    // following call starts with 12.
    if (static_cast<std::int64_t>(page.numbers.size()) > n) {
      page.numbers.resize(n);
      page.next = revs[n - 1];
      page.more = true;
    } else {
      // The counter also grows with intents, so it may be ahead of the last row; answering it
      // spares the next call that stretch and gives an empty page a cursor too.
      page.next = current;
    }
    return page;
  });
}

}  // namespace quarnel::store
