// Offline intents: recording, the sending order, state moves, the pages' feed and pruning.
#include "store/intents.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "store/internal/call_groups.h"
#include "store/internal/db.h"
#include "store/internal/offline.h"
#include "store/internal/operations.h"
#include "store/spool.h"

namespace quarnel::store {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// Keeps offline intents in SQLite from the moment they are recorded until they are settled and
// pruned. Concurrent RecordIntents calls join a queue; the one told to lead takes the waiting
// group and writes each batch with recordBatch, while the others wait for their answers.
// PendingIntents then picks what may be sent, BeginSending marks it, and SettleIntents,
// RequeueIntents or DeferIntents ends the attempt. Each recorded or changed row gets a new
// revision from the intents counter, which is how intentsFeed finds what a reader has not seen.
const Error ErrKeyRecordedOtherwise("this key was recorded with another action");
const Error ErrUnknownAfterIntent("afterIntent names no intent this bridge has recorded");
const Error ErrTooManyIntents(
    "the bridge holds as many offline actions as it takes; they must reach the API first");

namespace {

// Keeps a key that is not held apart from database failures: "intent <key>: ...".
const Error ErrNoRows("no rows in result set");

// The index goes both into the text and into a BatchError that base::As can find; err is wrapped
// so that base::Is still matches the cause.
Error batchError(int index, const Error& err) {
  return Error::WithPayload(fmt::format("intents[{}]: {}", index, err.Text()),
                            BatchError{index, err}, err);
}

Error notInState(std::string_view key, std::string_view state) {
  return base::WrapText(ErrNotInState,
                        fmt::format("{}: intent {} is {}", ErrNotInState.Text(), key, state));
}

const Error ErrIncompleteIntent(
    "an intent needs a key, a kind, a payload and the bridge that took it");

// Whether a call's failure is its own, leaving the transaction it shares with other calls to go
// on: a refusal of its batch, or its context ended.
bool refusedAlone(const Error& err, const Context& ctx) {
  // A cancellation counts only if this call's own context has ended; the same error from elsewhere
  // fails the shared transaction.
  return base::As<BatchError>(err) != nullptr || Is(err, ErrIncompleteIntent) ||
         (ctx.Done() && (Is(err, base::ErrCanceled) || Is(err, base::ErrDeadlineExceeded)));
}

// One call's batch in the caller's transaction, in list order, each intent seeing those before
// it, of this batch and of the batches written before in the same transaction.
Result<Recorded> recordBatch(Tx& tx, const std::vector<Intent>& intents, std::int64_t recorded_at) {
  // Read once and then counted up by hand. The number may be an estimate, but an estimate is only
  // returned when it leaves room for the whole batch, so the limit check below cannot refuse
  // because of it.
  QUARNEL_ASSIGN_OR_RETURN(std::int64_t unsent,
                           unsentOwnIntents(tx, static_cast<std::int64_t>(intents.size())));
  QUARNEL_ASSIGN_OR_RETURN(std::string server_clock, serverClockIn(tx));
  Recorded recorded;
  for (std::size_t i = 0; i < intents.size(); ++i) {
    const Intent& x = intents[i];
    const int index = static_cast<int>(i);
    if (x.key.empty() || x.kind.empty() || x.payload.empty() || x.bridge_id.empty()) {
      return ErrIncompleteIntent;
    }
    {
      QUARNEL_ASSIGN_OR_RETURN(
          Statement held,
          tx.Query("SELECT kind, order_id, after_intent, payload, state FROM intent WHERE key = ?",
                   x.key));
      QUARNEL_ASSIGN_OR_RETURN(bool row, held.Step());
      if (row) {
        const Bytes payload = held.Blob(3);
        // Staff user, bridge, printers and clocks are left out of the comparison, so a repeat that
        // differs only there still counts as the same action.
        const bool same = held.Text(0) == x.kind && held.Text(1) == x.order_id &&
                          held.Text(2) == x.after_intent &&
                          sameJSON(std::string_view(reinterpret_cast<const char*>(payload.data()),
                                                    payload.size()),
                                   std::string_view(reinterpret_cast<const char*>(x.payload.data()),
                                                    x.payload.size()));
        if (!same) return batchError(index, ErrKeyRecordedOtherwise);
        recorded.states.push_back(held.Text(4));
        // A repeat reports the state the row has now and takes no revision, no room under the
        // limit and no place in new_keys.
        continue;
      }
    }
    if (!x.after_intent.empty()) {
      // The intent named may be an earlier one of this batch, as that is already inserted. One
      // that names its own key is refused, since its row is not there yet. A row with an origin is
      // accepted whichever bridge it carries.
      QUARNEL_ASSIGN_OR_RETURN(
          Statement head,
          tx.Query("SELECT 1 FROM intent WHERE key = ? AND (bridge_id = ? OR origin <> '')",
                   x.after_intent, x.bridge_id));
      QUARNEL_ASSIGN_OR_RETURN(bool row, head.Step());
      if (!row) return batchError(index, ErrUnknownAfterIntent);
    }
    // Comes after the repeat check, so a full bridge still answers repeats.
    if (unsent >= kMaxIntents) return batchError(index, ErrTooManyIntents);
    ++unsent;
    // When the savepoint around a refused batch is undone, the counter goes back with it, so the
    // batch leaves no gap in the revisions.
    QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "intents"));
    QUARNEL_RETURN_IF_ERROR(tx.Exec(
        "INSERT INTO intent (key, bridge_id, staff_user_id, server_clock, kind, order_id, "
        "after_intent, offline_printed, payload, device_clock, recorded_at, state, rev) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'waiting', ?)",
        x.key, x.bridge_id, x.staff_user_id, server_clock, x.kind, x.order_id, x.after_intent,
        printedText(x.offline_printed), x.payload, x.device_clock, recorded_at, rev));
    recorded.states.emplace_back(kIntentWaiting);
    recorded.new_keys.push_back(x.key);
  }
  return recorded;
}

// Moves each intent to `target` from one of the `allowed` states in one transaction. An
// intent already there, or a sibling's copy already done (another bridge settled it), is
// left as it is.
Status moveIntents(Tx& tx, const std::vector<std::string>& keys, std::string_view target,
                   std::initializer_list<std::string_view> allowed) {
  for (const std::string& key : keys) {
    std::string state;
    std::string origin;
    {
      QUARNEL_ASSIGN_OR_RETURN(Statement held,
                               tx.Query("SELECT state, origin FROM intent WHERE key = ?", key));
      QUARNEL_ASSIGN_OR_RETURN(bool row, held.Step());
      if (!row) return Wrap(ErrNoRows, "intent " + key);
      state = held.Text(0);
      origin = held.Text(1);
    }
    // RequeueIntents on a waiting intent changes nothing and takes no revision. On an own intent
    // that is done it goes on to the refusal below, while a done copy is passed over.
    if (state == target || (!origin.empty() && state == kIntentDone)) continue;
    if (std::find(allowed.begin(), allowed.end(), state) == allowed.end()) {
      return notInState(key, state);
    }
    // The new revision lifts the row above positions that feed readers have reached, so the change
    // is handed out to them.
    QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "intents"));
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("UPDATE intent SET state = ?, rev = ? WHERE key = ?", target, rev, key));
  }
  return base::OkStatus();
}

}  // namespace

// The references stay valid while the call waits; `answer` belongs to the thread writing the
// group once the call is taken, to the call's own thread once it is answered.
struct IntentsFacet::Call : GroupedCall {
  Call(const Context& c, const std::vector<Intent>& i) : ctx(c), intents(i) {}
  const Context& ctx;
  const std::vector<Intent>& intents;
  std::optional<Result<Recorded>> answer;
};

// The next group forms while one is written and waits for its commit: each group is one
// transaction, whose commit is the write to the disk the calls share.
IntentsFacet::IntentsFacet(Db& db)
    : Facet(db),
      calls_(std::make_unique<CallGroups<Call>>(CallGroups<Call>::Handover::kOnceAnswered)) {}

// Defined where Call is a complete type, which the unique_ptr needs to destroy the groups.
IntentsFacet::~IntentsFacet() = default;

Result<Recorded> IntentsFacet::RecordIntents(const Context& ctx,
                                             const std::vector<Intent>& intents) {
  // A thread that holds the connection (reads taken together) would wait for a group that
  // waits for the connection: it runs its batch on its own, where it fails as any write does.
  if (db_.conn().HeldHere()) {
    return db_.inTransaction(ctx, "RecordIntents",
                             [&](Tx& tx) { return recordBatch(tx, intents, db_.now()); });
  }
  Call call(ctx, intents);
  // The call lives in this stack frame and refers to the caller's arguments, so the queue and the
  // writing thread must be finished with it before this returns.
  switch (calls_->Join(ctx, call)) {
    case CallGroups<Call>::Turn::kGaveUp:
      return ctx.Err();
    case CallGroups<Call>::Turn::kLead:
      writeGroup(ctx, call);
      break;
    case CallGroups<Call>::Turn::kAnswered:
      break;
  }
  return std::move(*call.answer);
}

// Run by the thread told to lead, for the whole group. Answers are filled in as the batches run
// but count only after the commit, so the group is released at the very end.
void IntentsFacet::writeGroup(const Context& ctx, Call& own) {
  std::vector<Call*> group;
  // The connection is waited for under this caller's context; the transaction then runs for
  // every call in it, each part under its own caller's context.
  Status written = db_.run(ctx, "RecordIntents", [&](Session& session) -> Status {
    // A second run (the disk was full and the log emptied) writes the same group again.
    if (group.empty()) group = calls_->Take();
    // From here on the leading caller giving up must not undo the work of the others.
    return session.Under(Context::Background(), [&] {
      return session.InTransaction([&](Tx& tx) -> Status {
        const std::int64_t recorded_at = db_.now();
        // A call on its own needs no savepoint: its failure rolls the transaction back. SQLite
        // keeps a savepoint's journal in a buffer of 64 KiB, allocated for each transaction.
        const bool alone = group.size() == 1;
        for (Call* call : group) {
          Result<Recorded> answer = session.Under(call->ctx, [&] {
            if (alone) return recordBatch(tx, call->intents, recorded_at);
            return tx.InSavepoint(
                [&](Tx& part) { return recordBatch(part, call->intents, recorded_at); });
          });
          // An error becomes the call's own answer, and the loop goes on, only when its savepoint
          // has undone it: of three batches with the second refused for its key, the first and
          // third are written. Another failure, such as one raised by a trigger, ends the
          // transaction for the whole group. SQLite can also roll back the transaction by itself
          // on some errors; going on would then write outside it, with the earlier batches lost.
          if (!answer.Ok() &&
              (alone || !refusedAlone(answer.Err(), call->ctx) || !tx.InOpenTransaction())) {
            return answer.Err();
          }
          call->answer = std::move(answer);
        }
        return base::OkStatus();
      });
    });
  });
  // A transaction that failed fails every call in it.
  calls_->End(own, group, [&](Call& call) {
    // This covers a failed commit as well, so answers already filled in, successes and refusals
    // alike, are replaced.
    if (!written.Ok()) call.answer = Result<Recorded>(written.Err());
  });
}

// The lookups keep references to db and ctx and must not outlive them. due is copied, so receipts
// are judged by the same time as the windows PendingIntents reads.
PendingLookups pendingLookups(Db& db, const Context& ctx, std::int64_t due) {
  PendingLookups lookups;
  lookups.state_of = [&db, &ctx](const std::string& key) {
    return db.run(
        ctx, "PendingIntents", [&](Session& session) -> Result<std::optional<IntentState>> {
          QUARNEL_ASSIGN_OR_RETURN(Statement stmt,
                                   session.Query("SELECT state FROM intent WHERE key = ?", key));
          QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
          if (!row) return std::optional<IntentState>();
          return std::optional<IntentState>(stmt.Text(0));
        });
  };
  // The parameters are numbered because ?1 to ?3 occur more than once; they are bound below as
  // bridge, after_intent, order, origin and due. The column after the intent's own says whether
  // the receipt can be sent now: same origin and bridge, unsent and not held back. Receipts that
  // fail this are still returned, marked false. An empty after_intent or order_id is kept from
  // matching, or it would pair unrelated receipts that have none either.
  static const std::string receipts_sql = fmt::format(
      "SELECT {}, origin = ?4 AND bridge_id = ?1 AND state IN ('waiting', 'sending') "
      "AND {} FROM intent "
      "WHERE kind = 'receipt.issued' AND state <> 'done' "
      "AND (bridge_id = ?1 OR origin <> '') "
      "AND ((?2 <> '' AND after_intent = ?2) OR (?3 <> '' AND order_id = ?3)) ORDER BY seq",
      kIntentColumns, retryDue("?5"));
  lookups.receipts_for = [&db, &ctx, due](const Intent& x) {
    return db.run(
        ctx, "PendingIntents", [&](Session& session) -> Result<std::vector<OrderReceipt>> {
          QUARNEL_ASSIGN_OR_RETURN(
              Statement stmt,
              session.Query(receipts_sql, x.bridge_id, x.after_intent, x.order_id, x.origin, due));
          std::vector<OrderReceipt> receipts;
          for (;;) {
            QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
            if (!row) return receipts;
            QUARNEL_ASSIGN_OR_RETURN(Intent receipt, scanIntent(stmt));
            receipts.push_back({std::move(receipt), stmt.Int(kIntentColumnCount) != 0});
          }
        });
  };
  return lookups;
}

Result<PendingBatch> IntentsFacet::PendingIntents(const Context& ctx, std::string_view bridge_id,
                                                  std::int64_t n) {
  // Through intent_state: "+" keeps SQLite from reading every own row through intent_origin.
  static const std::string sql = fmt::format(
      "SELECT {}, seq FROM intent "
      "WHERE +origin = '' AND bridge_id = ? AND state IN ('waiting', 'sending') "
      "AND {} AND seq > ? ORDER BY seq LIMIT ?",
      kIntentColumns, retryDue("?"));
  // Taken once for the whole listing, so rows in later windows are not judged by a later time than
  // those in the first.
  const std::int64_t due = db_.now();
  std::int64_t after_seq = 0;
  auto next_window = [&](std::int64_t limit) {
    return db_.run(ctx, "PendingIntents", [&](Session& session) -> Result<std::vector<Intent>> {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt,
                               session.Query(sql, bridge_id, due, after_seq, limit));
      std::vector<Intent> rows;
      for (;;) {
        QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
        if (!row) return rows;
        QUARNEL_ASSIGN_OR_RETURN(Intent intent, scanIntent(stmt));
        rows.push_back(std::move(intent));
        // The next window starts after the last seq read, not after a number of rows, so rows
        // settled meanwhile do not shift it.
        after_seq = stmt.Int(kIntentColumnCount);
      }
    });
  };
  return pendingFromWindows(n, next_window, pendingLookups(db_, ctx, due));
}

Status IntentsFacet::BeginSending(const Context& ctx, const std::vector<std::string>& keys) {
  return db_.inTransaction(ctx, "BeginSending", [&](Tx& tx) {
    return moveIntents(tx, keys, kIntentSending, {kIntentWaiting, kIntentSending});
  });
}

Status IntentsFacet::RequeueIntents(const Context& ctx, const std::vector<std::string>& keys) {
  return db_.inTransaction(ctx, "RequeueIntents", [&](Tx& tx) {
    return moveIntents(tx, keys, kIntentWaiting, {kIntentSending});
  });
}

Status IntentsFacet::SettleIntents(const Context& ctx, const std::vector<IntentOutcome>& outcomes,
                                   std::string_view server_clock) {
  return db_.inTransaction(ctx, "SettleIntents", [&](Tx& tx) -> Status {
    const std::int64_t done_at = db_.now();
    for (const IntentOutcome& answer : outcomes) {
      // Taken before it is known whether a row changes, so a copy that is passed over leaves a gap
      // in the revisions.
      QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "intents"));
      QUARNEL_ASSIGN_OR_RETURN(
          std::int64_t changed,
          tx.Change("UPDATE intent SET state = 'done', outcome = ?, reason = ?, "
                    "result_order_id = ?, order_number = ?, rev = ?, done_at = ? "
                    "WHERE key = ? AND state IN ('waiting', 'sending')",
                    answer.outcome, answer.reason, answer.order_id, answer.order_number, rev,
                    done_at, answer.key));
      if (changed == 1) continue;
      // A sibling's copy that another bridge settled already is passed over.
      QUARNEL_ASSIGN_OR_RETURN(
          Statement held,
          tx.Query("SELECT 1 FROM intent WHERE key = ? AND origin <> '' AND state = 'done'",
                   answer.key));
      QUARNEL_ASSIGN_OR_RETURN(bool copy_done, held.Step());
      if (!copy_done) {
        // Reached for an unknown key and for an own intent settled before; the outcomes written
        // earlier in the list are undone with it.
        return base::WrapText(ErrNotInState,
                              fmt::format("{}: {}", ErrNotInState.Text(), answer.key));
      }
    }
    // An empty clock keeps the stored one. A given one is committed together with the outcomes,
    // and recordBatch stamps it on intents recorded later.
    if (server_clock.empty()) return base::OkStatus();
    return setSettings(
        tx, {{std::string(kServerClockSetting), Bytes(server_clock.begin(), server_clock.end())}});
  });
}

// Puts intents back to waiting with a pause that grows up to a limit. Done ones, own or copied,
// are skipped without error, but an unknown key fails the call.
Status IntentsFacet::DeferIntents(const Context& ctx, const std::vector<std::string>& keys) {
  return db_.inTransaction(ctx, "DeferIntents", [&](Tx& tx) -> Status {
    const std::int64_t deferred_at = db_.now();
    for (const std::string& key : keys) {
      std::int64_t retries = 0;
      {
        QUARNEL_ASSIGN_OR_RETURN(Statement held,
                                 tx.Query("SELECT state, retries FROM intent WHERE key = ?", key));
        QUARNEL_ASSIGN_OR_RETURN(bool row, held.Step());
        if (!row) return Wrap(ErrNoRows, "intent " + key);
        if (held.Text(0) == kIntentDone) continue;
        retries = held.Int(1);
      }
      QUARNEL_ASSIGN_OR_RETURN(std::int64_t rev, bump(tx, "intents"));
      // The wait comes from the count before it is raised: a row at 2 waits retryWaitMs(2), four
      // times the first wait unless capped, and is stored with 3. retryDue relies on this when it
      // looks up the wait for 3 as retryWaitMs(2).
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("UPDATE intent SET state = 'waiting', retry_at = ?, retries = retries + 1, "
                  "rev = ? WHERE key = ?",
                  deferred_at + retryWaitMs(retries), rev, key));
    }
    return base::OkStatus();
  });
}

// Only counts. Rows left in sending need no change to be sent again, because PendingIntents
// selects that state too.
Result<std::int64_t> IntentsFacet::RecoverIntents(const Context& ctx) {
  return db_.run(ctx, "RecoverIntents", [&](Session& session) {
    return countOf(session, "SELECT COUNT(*) FROM intent WHERE state = ?", kIntentSending);
  });
}

Result<std::int64_t> IntentsFacet::IntentsWaiting(const Context& ctx, std::string_view bridge_id) {
  return db_.run(ctx, "IntentsWaiting", [&](Session& session) {
    return countOf(session,
                   "SELECT COUNT(*) FROM intent WHERE origin = '' AND bridge_id = ? "
                   "AND state IN ('waiting', 'sending')",
                   bridge_id);
  });
}

Result<Stranded> IntentsFacet::StrandedIntents(const Context& ctx, std::string_view bridge_id) {
  return db_.run(ctx, "StrandedIntents", [&](Session& session) -> Result<Stranded> {
    QUARNEL_ASSIGN_OR_RETURN(
        Statement stmt,
        session.Query("SELECT COUNT(*), MIN(recorded_at) FROM intent "
                      "WHERE origin = '' AND bridge_id <> ? AND state IN ('waiting', 'sending')",
                      bridge_id));
    QUARNEL_RETURN_IF_ERROR(stmt.Step().AsStatus());
    Stranded stranded;
    stranded.count = stmt.Int(0);
    // The aggregate query gives one row even when nothing matches, with MIN as NULL, so oldest is
    // set only when there is a row to take it from.
    if (stranded.count > 0) stranded.oldest = base::FromUnixMillis(stmt.Int(1));
    return stranded;
  });
}

// Pages through the bridge's own rows and, if origins are given, the copies from those origins. A
// non-empty asker leaves out copies that came from the asker itself.
Result<IntentsPage> intentsFeed(Db& db, const Context& ctx, std::string_view bridge_id,
                                std::string_view asker, const std::vector<std::string>& origins,
                                std::int64_t since, std::int64_t n) {
  n = std::max<std::int64_t>(n, 1);
  // The rows are read in revision order through intent_rev; the unary "+" keeps SQLite from
  // reading all own rows through another index and sorting them.
  std::string copies;
  if (!origins.empty()) {
    copies = fmt::format(" OR (+origin IN ({}){})", Session::Placeholders(origins.size()),
                         asker.empty() ? "" : " AND origin <> ?");
  }
  const std::string sql = fmt::format(
      "SELECT {}, rev FROM intent WHERE ((+origin = '' AND +bridge_id = ?){}) AND rev > ? "
      "ORDER BY rev LIMIT ?",
      kIntentColumns, copies);
  // The transaction makes the counter and the rows one snapshot. Otherwise an intent recorded
  // between the two reads could be in the page with a revision past the position returned, and be
  // handed out twice.
  return db.inTransaction(
      ctx, asker.empty() ? "IntentsSince" : "PeerIntents", [&](Tx& tx) -> Result<IntentsPage> {
        QUARNEL_ASSIGN_OR_RETURN(std::int64_t current, counterValue(tx, "intents"));
        // A position ahead of the counter, such as 50 when the counter is at 12, would give
        // nothing until the counter passed it, so the feed starts over.
        if (since > current) since = 0;
        QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Prepare(sql));
        int index = 0;
        // The order follows the placeholders in sql: bridge, origins, asker, since, limit. asker
        // has a placeholder only when there are origins, hence the double condition.
        stmt.Bind(++index, bridge_id);
        for (const std::string& origin : origins) stmt.Bind(++index, origin);
        if (!origins.empty() && !asker.empty()) stmt.Bind(++index, asker);
        stmt.Bind(++index, since);
        // One row more than asked for tells pageOf that another page follows.
        stmt.Bind(++index, n + 1);
        FeedRows rows;
        for (;;) {
          QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
          if (!row) break;
          QUARNEL_ASSIGN_OR_RETURN(Intent intent, scanIntent(stmt));
          rows.intents.push_back(std::move(intent));
          rows.revs.push_back(stmt.Int(kIntentColumnCount));
        }
        return pageOf(std::move(rows), n, current);
      });
}

Result<IntentsPage> IntentsFacet::IntentsSince(const Context& ctx, std::string_view bridge_id,
                                               const std::vector<std::string>& origins,
                                               std::int64_t since, std::int64_t n) {
  return intentsFeed(db_, ctx, bridge_id, "", origins, since, n);
}

Result<std::optional<Intent>> IntentsFacet::FindIntent(const Context& ctx, std::string_view key) {
  static const std::string sql = fmt::format("SELECT {} FROM intent WHERE key = ?", kIntentColumns);
  return db_.run(ctx, "FindIntent", [&](Session& session) -> Result<std::optional<Intent>> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql, key));
    QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return std::optional<Intent>();
    QUARNEL_ASSIGN_OR_RETURN(Intent intent, scanIntent(stmt));
    return std::optional<Intent>(std::move(intent));
  });
}

Result<std::int64_t> IntentsFacet::PruneOffline(const Context& ctx, base::WallTime cut_off) {
  constexpr std::int64_t kReceiptKeptMs = 90LL * 24 * 60 * 60 * 1000;
  const std::int64_t cut = base::UnixMillis(cut_off);
  return db_.inTransaction(ctx, "PruneOffline", [&](Tx& tx) -> Result<std::int64_t> {
    // The test for done_at above 0 spares done rows that carry no time of settling; waiting and
    // sending rows stay whatever their age. Only this deletion is counted in the result.
    QUARNEL_ASSIGN_OR_RETURN(
        std::int64_t deleted,
        tx.Change("DELETE FROM intent WHERE state = 'done' AND done_at > 0 AND done_at < ?", cut));
    QUARNEL_RETURN_IF_ERROR(tx.Exec("DELETE FROM number_given WHERE given_at < ?", cut));
    // Receipts do not follow cut_off: they go once they are older than kReceiptKeptMs, and only if
    // their block has been closed.
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("DELETE FROM receipt WHERE issued_at < ? AND block_id IN "
                "(SELECT block_id FROM fiscal_block WHERE closed_at > 0)",
                db_.now() - kReceiptKeptMs));
    return deleted;
  });
}

}  // namespace quarnel::store
