// Internals shared by the files of documents, order numbers, offline intents, siblings'
// copies and fiscal data: reading intent rows, comparing payloads, cutting feed pages,
// choosing the sending order, the feeds and the block of order numbers inside a transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/intents.h"
#include "store/internal/db.h"
#include "store/internal/sqlite.h"
#include "store/numbers.h"

namespace quarnel::store {

// Own intents in "waiting" or "sending" that the bridge holds, and as many siblings' copies.
inline constexpr std::int64_t kMaxIntents = 5000;
// How many own intents are unsent, read as two counts on the index: a list of states ("IN")
// would make SQLite build a temporary table in every transaction that records one. A count
// steps through every row it counts.
inline constexpr std::string_view kUnsentOwnIntents =
    "SELECT (SELECT COUNT(*) FROM intent WHERE origin = '' AND state = 'waiting') + "
    "(SELECT COUNT(*) FROM intent WHERE origin = '' AND state = 'sending')";
// What bounds the number of unsent own intents: the record order (seq) of the latest intent of
// all, and of the earliest own intent in "waiting" and in "sending" (0 for none). From the
// earliest unsent one to the latest of all there are no fewer seqs than unsent intents, as no
// two intents share a seq. Each is one look into an index or at the table's end, however many
// intents are held.
inline constexpr std::string_view kUnsentOwnSpan =
    "SELECT (SELECT MAX(seq) FROM intent), "
    "(SELECT MIN(seq) FROM intent WHERE origin = '' AND state = 'waiting'), "
    "(SELECT MIN(seq) FROM intent WHERE origin = '' AND state = 'sending')";
// What the cap on own unsent intents is checked against before `more` new ones are recorded
// in the caller's transaction: the span above when it leaves room for all `more`, as their
// count would then too; else their count. Counting costs a step per unsent intent, so it is done only
// when the span comes near the cap (an old intent that stays unsent keeps the span wide).
base::Result<std::int64_t> unsentOwnIntents(Tx& tx, std::int64_t more);

// Reading rows. kIntentColumns lists the columns scanIntent reads, in its order; a query
// selects what else it needs right after them, from column kIntentColumnCount on.
inline constexpr std::string_view kIntentColumns =
    "key, bridge_id, staff_user_id, server_clock, kind, order_id, after_intent, "
    "offline_printed, payload, device_clock, recorded_at, state, outcome, reason, "
    "result_order_id, order_number, origin";
inline constexpr int kIntentColumnCount = ColumnCount(kIntentColumns);
base::Result<Intent> scanIntent(const Statement& stmt);
// Every row of the statement; fails on the first row that cannot be read.
base::Result<std::vector<Intent>> scanIntents(Statement& stmt);

// The stored form of the printers that printed an intent offline: a JSON array of texts,
// empty text for none.
std::string printedText(const std::vector<std::string>& printers);

// Whether two payloads are the same JSON: both compacted (white space between tokens
// removed, nothing else), or compared as raw bytes when either is not valid JSON.
bool sameJSON(std::string_view a, std::string_view b);

// The rows of a feed read in revision order, at most n + 1 of them, cut into one page of at
// most n rows and about kPageBytes of payload (the first row always). `current` is the
// counter's value, the next cursor when nothing was cut.
inline constexpr std::int64_t kPageBytes = 4 * 1024 * 1024;
struct FeedRows {
  std::vector<Intent> intents;
  std::vector<std::int64_t> revs;
};
IntentsPage pageOf(FeedRows rows, std::int64_t n, std::int64_t current);
// A payload's share of a page: its length, plus what "&", "<" and ">" grow by when the page's
// answer escapes them.
std::int64_t weight(const Bytes& payload);

// Sending order. The lookups run on the store's connection outside any transaction.
//
// A receipt not done that an action waits for, and whether it may go itself: it belongs to the
// action's own source (the same origin and bridge id), waits or is being sent, and is due (no
// retry time ahead).
struct OrderReceipt {
  Intent receipt;
  bool may_go = false;
};
struct PendingLookups {
  // The state of the intent held under the key (any origin); nullopt when none is held.
  std::function<base::Result<std::optional<IntentState>>(const std::string& key)> state_of;
  // The receipts not done that the action `x` waits for: recorded under its bridge id or held
  // as any sibling's copy, following its after_intent or on its order.
  std::function<base::Result<std::vector<OrderReceipt>>(const Intent& x)> receipts_for;
};
// Orders the rows read and cuts a batch of about n from them. A group waits while the intent its
// head follows is outside the batch and not done, and an action while a receipt of its order
// outside the batch cannot go; a receipt that can is taken in ahead of the action.
base::Result<std::vector<Intent>> pendingInOrder(std::vector<Intent> rows, std::int64_t n,
                                                 const PendingLookups& lookups);
// pendingInOrder over windows of at most 4n rows: when every row of a full window waits, the
// next window is tried, so that intents behind a stuck group are still sent. `next_window(limit)`
// reads the rows after the previous window. The batch says more waits when its window was full
// or it left rows of its window out.
base::Result<PendingBatch> pendingFromWindows(
    std::int64_t n,
    const std::function<base::Result<std::vector<Intent>>(std::int64_t limit)>& next_window,
    const PendingLookups& lookups);
// The lookups of the sending order on the store's connection, each an operation of its own; a
// receipt whose retry time has not come by `due` (Unix ms; see retryDue) may not go.
PendingLookups pendingLookups(Db& db, const base::Context& ctx, std::int64_t due);

// DeferIntents' back-off: an intent deferred `retries` times before waits 10 seconds, doubled with
// each of those, at most kLongestRetryMs.
inline constexpr std::int64_t kFirstRetryMs = 10'000;
inline constexpr std::int64_t kLongestRetryMs = 900'000;
std::int64_t retryWaitMs(std::int64_t retries);
// An SQL condition: the row's retry time has come by `due`, the SQL parameter that holds the
// store's clock now (Unix ms). The retry time is stored by the wall clock: one further ahead than
// the wait it was set with (the back-off of the row's deferrals) was set before the PC's clock
// was set back, and has come too, so that a clock set back holds no intent longer than its own
// retry wait from now.
std::string retryDue(std::string_view due);

// The feed of IntentsSince and PeerIntents: own intents of `bridge_id` and the copies of
// `origins` (other than the asker's, when one is given) changed after `since`.
base::Result<IntentsPage> intentsFeed(Db& db, const base::Context& ctx, std::string_view bridge_id,
                                      std::string_view asker,
                                      const std::vector<std::string>& origins, std::int64_t since,
                                      std::int64_t n);

// The setting that keeps the server clock last heard, written with the documents and with
// the intents' answers.
inline constexpr std::string_view kServerClockSetting = "documents.serverClock";

// Small reads: the first column of the first row as a count (0 without a row), whether the
// query finds a row, and the server clock last heard (kServerClockSetting).
template <typename... Args>
base::Result<std::int64_t> countOf(Session& session, std::string_view sql, const Args&... args) {
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.QueryInPlace(sql, args...));
  QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  return row ? stmt.Int(0) : 0;
}
template <typename... Args>
base::Result<bool> exists(Session& session, std::string_view sql, const Args&... args) {
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.QueryInPlace(sql, args...));
  return stmt.Step();
}
base::Result<std::string> serverClockIn(Tx& tx);

// The block of order numbers inside the caller's transaction: adopting the server's block
// (refused when it is no block), and the id of the block held.
base::Status adoptBlock(Tx& tx, const NumberBlock& block, std::int64_t now);
base::Result<std::optional<std::string>> blockIn(Tx& tx);

}  // namespace quarnel::store
