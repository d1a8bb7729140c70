// Offline intents: recording idempotently, the state moves, the pages' feed and pruning.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "store/internal/offline.h"
#include "store/store.h"
#include "store/testing/intents.h"
#include "store/testing/internal/intent_rows.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using base::Context;
using namespace testing;  // the store's test support

// Drives the store's operations on offline intents against a real database file and checks the
// results both through the store's own calls and through a second, raw SQL connection to the same
// file. Rows come into the table by two ways: recorded through the store, which runs its checks
// and takes revisions, or written straight into the table, which gives a test states, ages and
// bridges that recording would not produce. The store, the raw connection and a clock that moves
// when a test sets it are shared by the tests, so a test that opens another file has to replace
// store and connection together.
class IntentsTest : public testing::StoreTest {
 protected:
  // A failed recording marks the test as failed and yields an empty Recorded, so the caller's
  // comparisons go on without reading a value out of an error.
  Recorded record(const std::vector<Intent>& intents) {
    auto recorded = store_->Intents().RecordIntents(ctx_, intents);
    EXPECT_TRUE(recorded.Ok()) << recorded.Err().Text();
    return recorded.Ok() ? *recorded : Recorded{};
  }
  // state|rev of a row, or "<none>".
  std::string stateOf(const std::string& key) {
    // Joining state and revision in one text lets a caller see by comparing two readings whether
    // the row changed at all, even when its state stayed the same. The key is pasted into the SQL,
    // so it must hold no quote.
    return QueryText(*raw_, "SELECT state || '|' || rev FROM intent WHERE key = '" + key + "'");
  }
  // The condition goes into the statement as it is, and counts over own intents, copies and every
  // bridge unless it says otherwise.
  std::int64_t count(const std::string& where) {
    return QueryInt(*raw_, "SELECT COUNT(*) FROM intent WHERE " + where);
  }
  // Own intents in "waiting", put straight into the table.
  void fill(int n, const std::string& prefix, const std::string& state = "waiting",
            const std::string& origin = "") {
    // The recursive part yields x = 1..n (for n = 3: 1, 2, 3), which makes both the key's suffix
    // and the revision. Keys are unique, so two fills of one database need different prefixes.
    // Revisions repeat from fill to fill, which does not matter to tests that count rows but would
    // to one that reads the feed. The bridge is 'old', not the b1 of the recorded intents, so the
    // cap tests also show that own intents count together whatever their bridge.
    Exec(*raw_, fmt::format("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                            "WHERE x < {}) INSERT INTO intent (key, bridge_id, staff_user_id, "
                            "kind, payload, recorded_at, state, rev, origin) SELECT '{}' || x, "
                            "'old', 's', 'order.step', x'7b7d', 1, '{}', x, '{}' FROM c",
                            n, prefix, state, origin));
  }
};

TEST_F(IntentsTest, RecordsAndReadsBack) {
  // Recording copies the server clock held in this setting into the intent, which is where the
  // "srv-1" expected below comes from.
  ASSERT_TRUE(store_->Settings().SetSettings(ctx_, {{"documents.serverClock", B("srv-1")}}).Ok());
  Intent x = NewIntent("k1", "order.place");
  x.offline_printed = {"p1", "p<2"};
  x.device_clock = "dev-1";
  x.state = "done";  // the caller's state, time and answers are not taken
  x.outcome = "ok";
  Recorded recorded = record({x});
  EXPECT_EQ(recorded.states, (std::vector<IntentState>{"waiting"}));
  EXPECT_EQ(recorded.new_keys, (std::vector<std::string>{"k1"}));
  EXPECT_EQ(QueryText(*raw_, "SELECT offline_printed FROM intent"), R"(["p1","p\u003c2"])");

  auto held = store_->Intents().FindIntent(ctx_, "k1");
  ASSERT_TRUE(held.Ok() && held->has_value());
  // The expectation starts from the intent as given, so the fields not replaced below (kind,
  // payload, printers, device clock) must come back unchanged.
  Intent want = x;
  want.server_clock = "srv-1";
  want.recorded_at = base::FromUnixMillis(clock_.Millis());
  want.state = "waiting";
  want.outcome = "";
  EXPECT_EQ(**held, want);
  EXPECT_EQ(QueryText(*raw_, "SELECT offline_printed FROM intent WHERE key = 'k1'"),
            R"(["p1","p\u003c2"])");
  // A key that is not held is a successful answer without a value, not an error.
  EXPECT_FALSE(store_->Intents().FindIntent(ctx_, "nobody")->has_value());

  // No printers is stored as empty text.
  record({NewIntent("k2")});
  EXPECT_EQ(QueryText(*raw_, "SELECT '[' || offline_printed || ']' FROM intent WHERE key = 'k2'"),
            "[]");
}

// A repeat is the same action when kind, order, predecessor and payload agree. White space between
// the tokens of a JSON payload does not count, but the rest is compared as text and not by value:
// 1 and 1.0 differ, and so do two orders of the same members.
TEST_F(IntentsTest, ARepeatIsTheSameActionOnlyWhenItsContentIs) {
  Intent first = NewIntent("k1", "order.step", "", "o1");
  first.payload = B(R"({"a": 1, "b": [1, 2]})");
  Intent raw_payload = NewIntent("k2");
  raw_payload.payload = B("not json");
  // Holding k2 serves two ends: its payload is the one that is not JSON, and the predecessor case
  // below can name it, so that case fails for being another action and not for an unknown
  // predecessor.
  record({first, raw_payload});

  struct Case {
    std::string name;
    std::function<void(Intent&)> change;
    bool same;
  };
  const Case cases[] = {
      {"white space", [](Intent& x) { x.payload = B("{\"a\":1,\n\t\"b\":[1,2]}"); }, true},
      {"device, staff, bridge, printers",
       [](Intent& x) {
         // These fields tell who recorded the action and where, not what it was, so a change in
         // them does not make another action.
         x.device_clock = "other";
         x.staff_user_id = "other";
         x.bridge_id = "b9";
         x.offline_printed = {"p9"};
       },
       true},
      {"member order", [](Intent& x) { x.payload = B(R"({"b": [1, 2], "a": 1})"); }, false},
      {"number form", [](Intent& x) { x.payload = B(R"({"a": 1.0, "b": [1, 2]})"); }, false},
      {"kind", [](Intent& x) { x.kind = "order.void"; }, false},
      {"order", [](Intent& x) { x.order_id = "o2"; }, false},
      {"predecessor", [](Intent& x) { x.after_intent = "k2"; }, false},
  };
  for (const Case& c : cases) {
    // Starting from the recorded intent leaves one difference per case, so the result can be put
    // down to that change.
    Intent again = first;
    c.change(again);
    // A new intent ahead of the repeat: the error names the repeat's index, and the new
    // intent is not kept either.
    auto recorded = store_->Intents().RecordIntents(ctx_, {NewIntent("fresh"), again});
    if (c.same) {
      ASSERT_TRUE(recorded.Ok()) << c.name << ": " << recorded.Err().Text();
      EXPECT_EQ(recorded->states, (std::vector<IntentState>{"waiting", "waiting"})) << c.name;
      EXPECT_EQ(recorded->new_keys, (std::vector<std::string>{"fresh"})) << c.name;
      // The next case needs "fresh" to be new again: left in place it would be missing from
      // new_keys, and a refused case would find it in the table.
      Exec(*raw_, "DELETE FROM intent WHERE key = 'fresh'");
      continue;
    }
    ASSERT_FALSE(recorded.Ok()) << c.name;
    EXPECT_TRUE(Is(recorded.Err(), ErrKeyRecordedOtherwise)) << c.name;
    // Is finds the wrapped error value, while As gets at the batch error around it, which carries
    // the index.
    const BatchError* batch = base::As<BatchError>(recorded.Err());
    ASSERT_NE(batch, nullptr) << c.name;
    // The repeat stands behind "fresh", so counting from 0 its index is 1.
    EXPECT_EQ(batch->index, 1) << c.name;
    EXPECT_EQ(recorded.Err().Text(), "intents[1]: this key was recorded with another action");
    EXPECT_EQ(stateOf("fresh"), "<none>") << c.name;
  }

  // Payloads that are not JSON are compared byte for byte.
  Intent same_raw = raw_payload;
  EXPECT_TRUE(store_->Intents().RecordIntents(ctx_, {same_raw}).Ok());
  same_raw.payload = B("not  json");
  EXPECT_TRUE(Is(store_->Intents().RecordIntents(ctx_, {same_raw}).Err(), ErrKeyRecordedOtherwise));

  // A repeat answers the state it has now.
  ASSERT_TRUE(store_->Intents().SettleIntents(ctx_, {{"k1", "ok", "", "", ""}}, "").Ok());
  EXPECT_EQ(record({first}).states, (std::vector<IntentState>{"done"}));
}

TEST_F(IntentsTest, APredecessorMustBeHeldForTheSameBridgeOrBeACopy) {
  // Earlier in the same batch counts; later does not.
  EXPECT_EQ(record({NewIntent("p1"), NewIntent("s1", "order.step", "p1")}).new_keys.size(), 2u);
  // s2 names p2, which stands behind it in the batch. The check goes through the batch in order,
  // so the predecessor is unknown at index 0.
  auto later =
      store_->Intents().RecordIntents(ctx_, {NewIntent("s2", "order.step", "p2"), NewIntent("p2")});
  ASSERT_FALSE(later.Ok());
  EXPECT_TRUE(Is(later.Err(), ErrUnknownAfterIntent));
  EXPECT_EQ(base::As<BatchError>(later.Err())->index, 0);
  // Nothing is wrong with p2 itself, but it goes with the batch that failed.
  EXPECT_EQ(stateOf("p2"), "<none>");

  PutIntent(*raw_, {.key = "copy", .origin = "sib"});
  // An own intent taken under another bridge id does not serve as a predecessor, whereas a
  // sibling's copy, as above, does.
  PutIntent(*raw_, {.key = "elsewhere", .bridge = "b0"});
  EXPECT_TRUE(store_->Intents().RecordIntents(ctx_, {NewIntent("s3", "order.step", "copy")}).Ok());
  auto other_bridge =
      store_->Intents().RecordIntents(ctx_, {NewIntent("s4", "order.step", "elsewhere")});
  EXPECT_TRUE(Is(other_bridge.Err(), ErrUnknownAfterIntent));
}

TEST_F(IntentsTest, HoldsAtMost5000OwnUnsentIntents) {
  // 4999 held leaves room for one: n1 would be the 5000th and n2 the 5001st, so the error names
  // index 1 and n1 is undone with it.
  fill(4999, "w");
  fill(10, "d", "done");
  fill(10, "c", "waiting", "sib");  // copies do not count
  auto two = store_->Intents().RecordIntents(ctx_, {NewIntent("n1"), NewIntent("n2")});
  ASSERT_FALSE(two.Ok());
  EXPECT_TRUE(Is(two.Err(), ErrTooManyIntents));
  EXPECT_EQ(base::As<BatchError>(two.Err())->index, 1);
  EXPECT_EQ(stateOf("n1"), "<none>");

  // The 5000th is taken; then a missing predecessor is still refused as such.
  EXPECT_EQ(record({NewIntent("n1")}).new_keys.size(), 1u);
  // Both faults are present here, a full store and an unknown predecessor; the predecessor is the
  // one reported.
  auto missing = store_->Intents().RecordIntents(ctx_, {NewIntent("n3", "order.step", "nobody")});
  EXPECT_TRUE(Is(missing.Err(), ErrUnknownAfterIntent));
  EXPECT_TRUE(
      Is(store_->Intents().RecordIntents(ctx_, {NewIntent("n3")}).Err(), ErrTooManyIntents));
  // A repeat is no new intent.
  EXPECT_TRUE(store_->Intents().RecordIntents(ctx_, {NewIntent("n1")}).Ok());
}

// The cap is checked against the record order from the earliest unsent intent on while that
// leaves room, and against their count near it: wherever the unsent ones lie among settled
// intents, copies and other bridges' intents, the batch that would hold one more than 5000 is
// refused at that intent and the one that reaches 5000 is taken.
TEST_F(IntentsTest, TheCapCountsExactlyWhereverTheUnsentLie) {
  // Each case sets up a different spread of unsent intents and then runs the same check at the
  // edge of the cap. `held` must match what `setup` leaves, because the size of the batch is
  // computed from it.
  struct Case {
    const char* name;
    std::int64_t held;  // own unsent intents the set-up leaves
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"recorded in batches of 50", 4990,
       [this] {
         // 4990 is no multiple of 50: b runs from 0 to 99, and the last batch takes the 40 intents
         // left over.
         for (int b = 0; b * 50 < 4990; ++b) {
           std::vector<Intent> batch;
           for (int i = b * 50; i < std::min(b * 50 + 50, 4990); ++i) {
             batch.push_back(NewIntent(fmt::format("r{}", i)));
           }
           record(batch);
         }
       }},
      {"spread among settled intents and copies", 4990,
       [this] {
         // Of the 9980 rows 2495 become done and 2495 become copies, which leaves the 4990 with an
         // odd seq. Those with seq % 8 = 1 then turn to "sending", which counts as unsent like
         // "waiting".
         fill(4990, "w");
         fill(4990, "v");
         // Every other row is settled or a copy, so the span is twice the count.
         Exec(*raw_, "UPDATE intent SET state = 'done' WHERE seq % 4 = 0");
         Exec(*raw_, "UPDATE intent SET origin = 'sib' WHERE seq % 4 = 2");
         Exec(*raw_, "UPDATE intent SET state = 'sending' WHERE seq % 8 = 1");
       }},
      {"one settled among them", 4990,
       [this] {
         // The settled row leaves a hole of one: the span covers 4991 rows while 4990 are unsent.
         // Going by the span alone, the tenth new intent would be refused although it is the
         // 5000th.
         fill(4991, "w");
         Exec(*raw_, "UPDATE intent SET state = 'done' WHERE seq = 100");
       }},
      {"two far apart", 2,
       [this] {
         // Two unsent intents at the ends of 6002 rows: the span is above the cap by itself, while
         // the count leaves room for 4998 more.
         fill(1, "first");
         fill(6000, "d", "done");
         fill(1, "last", "sending");
       }},
      {"settled intents and copies after the last of them", 3,
       [this] {
         // The unsent intents lie close together at the start, but new ones are recorded behind
         // 6100 other rows, so the span leaps past the cap with the first of them.
         fill(2, "w");
         fill(1, "s", "sending");
         fill(6000, "d", "done");
         fill(100, "c", "waiting", "sib");
       }},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own starts the record order anew, which the conditions on seq above rely on,
    // and keeps earlier cases out of the count. The raw connection has to move along with the
    // store, or the set-up would write into the previous case's file.
    const std::string fresh = dir_.File(fmt::format("case-{}.db", ++file));
    store_ = OpenStore(fresh, clock_);
    ASSERT_NE(store_, nullptr);
    raw_ = RawConnection(fresh);
    c.setup();
    // Checks the set-up itself, so a wrong spread shows here and not as a puzzling index further
    // down.
    ASSERT_EQ(count("origin = '' AND state IN ('waiting', 'sending')"), c.held);
    const std::int64_t room = kMaxIntents - c.held;
    std::vector<Intent> batch;
    // The bound is inclusive, which makes the batch one larger than the room. With 4990 held the
    // room is 10 and the batch is n0 to n10, refused at index 10.
    for (std::int64_t i = 0; i <= room; ++i) batch.push_back(NewIntent(fmt::format("n{}", i)));
    auto over = store_->Intents().RecordIntents(ctx_, batch);
    ASSERT_FALSE(over.Ok());
    EXPECT_TRUE(Is(over.Err(), ErrTooManyIntents));
    EXPECT_EQ(base::As<BatchError>(over.Err())->index, room);
    EXPECT_EQ(stateOf("n0"), "<none>");
    // Without its last intent the same batch reaches 5000 exactly and must be taken whole; the
    // refused attempt left none of its keys behind.
    batch.pop_back();
    EXPECT_EQ(record(batch).new_keys.size(), static_cast<std::size_t>(room));
    auto full = store_->Intents().RecordIntents(ctx_, {NewIntent("one-more")});
    ASSERT_FALSE(full.Ok());
    EXPECT_TRUE(Is(full.Err(), ErrTooManyIntents));
  }
}

// The span is read through the index's ends: as many steps of SQLite's machine with thousands
// of unsent intents as with a few, where a count takes a step per intent.
TEST_F(IntentsTest, TheSpanOfUnsentIntentsCostsTheSameHoweverManyAreHeld) {
  // Runs one query on a read-only connection of its own and answers how many virtual machine steps
  // it took. Steps are a measure that does not vary with the machine's speed, as time would.
  auto steps = [&](std::string_view sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, std::string(sql).c_str(), -1, &stmt, nullptr), SQLITE_OK);
    // The query has to run to its end before the counter is read, otherwise the steps of the rows
    // not fetched would be missing.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    // The counter belongs to the statement, so it is read before the statement is finalized; the 0
    // leaves it without a reset.
    const int taken = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return taken;
  };
  // Both unsent states are filled, here and in the large fill below, so a reading that is quick
  // for one state and walks through the other would show.
  fill(5, "w");
  fill(5, "s", "sending");
  const int few = steps(kUnsentOwnSpan);
  const int counted = steps(kUnsentOwnIntents);
  fill(4000, "more");
  fill(4000, "again", "sending");
  EXPECT_EQ(steps(kUnsentOwnSpan), few);
  // 8000 rows were added and a count spends more than one step on each. This shows that the
  // measure does react to the number of rows, which gives the equality above its meaning.
  EXPECT_GT(steps(kUnsentOwnIntents), counted + 8000);
}

// The writes that take a revision of the counter "intents" (recording and moving intents,
// issuing a receipt, giving an order number) run without a temporary table: SQLite would set up
// a page cache for one and free it again in every such transaction.
TEST_F(IntentsTest, WritesThatTakeARevisionBuildNoTemporaryTable) {
  // A temporary table's page cache comes as one allocation of many pages.
  constexpr int kFewPages = 4 * 4096;
  // The blocks taken here and below are what the receipt and number writes at the end of the list
  // draw on.
  const NumberBlock numbers{"nb", "A", 1, 9, 1};
  auto number_block = store_->Documents().TakeDocuments(ctx_, {"", "", {}, numbers});
  ASSERT_TRUE(number_block.Ok()) << number_block.Err().Text();
  auto terms = store_->Fiscal().TakeFiscal(
      ctx_, {B("{}"), B("secret"), {"fb", "retail", "A", 1, 9, 1, false}, "b1"});
  ASSERT_TRUE(terms.Ok()) << terms.Err().Text();
  const ReceiptBuilder build = [](const ReceiptSlot&) -> base::Result<BuiltReceipt> {
    return BuiltReceipt{B("receipt"), base::FromUnixMillis(1)};
  };
  // A first recording outside the measurement keeps whatever is allocated once, at a first write,
  // out of the figures. Its key must differ from those recorded below.
  record({NewIntent("warm")});
  // The order matters, because each write works on what the earlier ones left: p and q are
  // recorded, both become "sending", q goes back to "waiting" and is deferred, p is settled.
  // Settled before "begin", p would be done and BeginSending would fail.
  const std::pair<const char*, std::function<base::Status()>> writes[] = {
      {"record",
       [&] {
         return store_->Intents()
             .RecordIntents(ctx_, {NewIntent("p"), NewIntent("q", "order.step", "p")})
             .AsStatus();
       }},
      {"begin",
       [&] {
         return store_->Intents().BeginSending(ctx_, {"p", "q"});
       }},
      {"requeue", [&] { return store_->Intents().RequeueIntents(ctx_, {"q"}); }},
      {"defer", [&] { return store_->Intents().DeferIntents(ctx_, {"q"}); }},
      {"settle",
       [&] {
         return store_->Intents().SettleIntents(ctx_, {{"p", "applied", "", "", ""}}, "c");
       }},
      {"receipt",
       [&] {
         return store_->Fiscal()
             .IssueReceipt(ctx_, build, "r1", "o1", "", "b1", "staff", "dev")
             .AsStatus();
       }},
      {"number", [&] { return store_->Numbers().GiveNumber(ctx_, "k1").AsStatus(); }},
  };
  for (const auto& [name, write_fn] : writes) {
    SCOPED_TRACE(name);
    const auto& write = write_fn;  // a lambda cannot capture a structured binding in C++20
    base::Status done;
    // The write runs inside the measurement and hands its status out through `done`. The check on
    // it keeps a write that fails early, and so allocates little, from passing.
    EXPECT_LE(LargestSqliteAllocation([&] { done = write(); }), kFewPages);
    EXPECT_TRUE(done.Ok()) << done.Text();
  }
}

TEST_F(IntentsTest, AnIncompleteIntentFailsTheWholeBatch) {
  // One required field is emptied at a time, so each of the four is shown to be checked.
  for (auto blank : std::vector<std::function<void(Intent&)>>{
           [](Intent& x) { x.key.clear(); }, [](Intent& x) { x.kind.clear(); },
           [](Intent& x) { x.payload.clear(); }, [](Intent& x) { x.bridge_id.clear(); }}) {
    Intent bad = NewIntent("bad");
    blank(bad);
    auto recorded = store_->Intents().RecordIntents(ctx_, {NewIntent("good"), bad});
    ASSERT_FALSE(recorded.Ok());
    EXPECT_EQ(recorded.Err().Text(),
              "an intent needs a key, a kind, a payload and the bridge that took it");
    // Unlike the other refusals this one is a plain error without an index, so a caller cannot
    // learn from it which intent was incomplete.
    EXPECT_EQ(base::As<BatchError>(recorded.Err()), nullptr);
    EXPECT_EQ(stateOf("good"), "<none>");
  }
}

// Every state move from every starting state, for own intents and siblings' copies.
TEST_F(IntentsTest, StateMoves) {
  // The order of these values is also the order of `names` below, which is indexed by them.
  enum Op { kBegin, kRequeue, kSettle, kDefer };
  struct Case {
    Op op;
    std::string from;
    bool copy;
    std::string to;  // the state afterwards; "" when the call fails
    bool moves;      // a new revision
  };
  // The rules behind the table: a done intent of this bridge makes begin, requeue and settle fail,
  // while a done copy is passed over without an error. Deferring passes over both. Beginning what
  // is "sending" or requeuing what is "waiting" takes no revision, but deferring a "waiting"
  // intent does, since its retry time changes.
  const Case cases[] = {
      {kBegin, "waiting", false, "sending", true},
      {kBegin, "sending", false, "sending", false},
      {kBegin, "done", false, "", false},
      {kBegin, "waiting", true, "sending", true},
      {kBegin, "done", true, "done", false},
      {kRequeue, "sending", false, "waiting", true},
      {kRequeue, "waiting", false, "waiting", false},
      {kRequeue, "done", false, "", false},
      {kRequeue, "sending", true, "waiting", true},
      {kRequeue, "done", true, "done", false},
      {kSettle, "waiting", false, "done", true},
      {kSettle, "sending", false, "done", true},
      {kSettle, "done", false, "", false},
      {kSettle, "sending", true, "done", true},
      {kSettle, "done", true, "done", false},
      {kDefer, "waiting", false, "waiting", true},
      {kDefer, "sending", false, "waiting", true},
      {kDefer, "done", false, "done", false},
      {kDefer, "sending", true, "waiting", true},
      {kDefer, "done", true, "done", false},
  };
  const char* names[] = {"begin", "requeue", "settle", "defer"};
  int i = 0;
  for (const Case& c : cases) {
    // A key per case keeps the row of one case out of the next.
    const std::string key = fmt::format("k{}", i++);
    PutIntent(*raw_, {.key = key, .origin = c.copy ? "sib" : "", .state = c.from});
    const std::string before = stateOf(key);
    base::Status moved;
    switch (c.op) {
      case kBegin:
        moved = store_->Intents().BeginSending(ctx_, {key});
        break;
      case kRequeue:
        moved = store_->Intents().RequeueIntents(ctx_, {key});
        break;
      case kSettle:
        moved = store_->Intents().SettleIntents(ctx_, {{key, "ok", "", "", ""}}, "");
        break;
      case kDefer:
        moved = store_->Intents().DeferIntents(ctx_, {key});
        break;
    }
    const std::string what = fmt::format("{} {} {}", names[c.op], c.copy ? "copy" : "own", c.from);
    if (c.to.empty()) {
      ASSERT_FALSE(moved.Ok()) << what;
      EXPECT_TRUE(Is(moved.Err(), ErrNotInState)) << what;
      // Settling names just the key, the other moves the state as well: case 12 ends in "k12",
      // case 2 in "intent k2 is done".
      EXPECT_EQ(moved.Text(), c.op == kSettle ? "spool: job is not in the expected state: " + key
                                              : "spool: job is not in the expected state: intent " +
                                                    key + " is " + c.from)
          << what;
      EXPECT_EQ(stateOf(key), before) << what;
      continue;
    }
    ASSERT_TRUE(moved.Ok()) << what << ": " << moved.Text();
    const std::string after = stateOf(key);
    EXPECT_EQ(after.substr(0, after.find('|')), c.to) << what;
    // The texts compared include the revision, so this also catches a deferral that leaves the
    // state at "waiting".
    EXPECT_EQ(after != before, c.moves) << what;
  }

  for (auto call : std::vector<std::function<base::Status()>>{
           [&] { return store_->Intents().BeginSending(ctx_, {"nobody"}); },
           [&] { return store_->Intents().RequeueIntents(ctx_, {"nobody"}); },
           [&] { return store_->Intents().DeferIntents(ctx_, {"nobody"}); }}) {
    // A key that is not held gives another error than a wrong state does.
    EXPECT_EQ(call().Text(), "intent nobody: no rows in result set");
  }
  // Settling makes no such difference: an unknown key is answered like an intent that is already
  // done.
  EXPECT_TRUE(Is(store_->Intents().SettleIntents(ctx_, {{"nobody", "ok", "", "", ""}}, "").Err(),
                 ErrNotInState));
}

TEST_F(IntentsTest, AFailingMoveChangesNothingOfTheCall) {
  PutIntent(*raw_, {.key = "a"});
  PutIntent(*raw_, {.key = "b", .state = "done"});
  // a could move and b cannot. The good key stands first, so a move that was kept despite the
  // later failure would show in the count below.
  EXPECT_FALSE(store_->Intents().BeginSending(ctx_, {"a", "b"}).Ok());
  EXPECT_FALSE(store_->Intents()
                   .SettleIntents(ctx_, {{"a", "ok", "", "", ""}, {"b", "ok", "", "", ""}}, "srv-2")
                   .Ok());
  EXPECT_EQ(count("state = 'waiting'"), 1);
  // The clock that came with the failed answers is dropped too; kept, it would be copied into
  // intents recorded later.
  EXPECT_FALSE(store_->Settings().Setting(ctx_, "documents.serverClock")->has_value());
}

TEST_F(IntentsTest, SettlingKeepsTheAnswerAndTheServersClock) {
  record({NewIntent("a")});
  // Moves the clock off the time of recording, so that done_at can be told from recorded_at.
  clock_.Advance(7);
  ASSERT_TRUE(store_->Intents()
                  .SettleIntents(ctx_, {{"a", "applied", "why", "ord-9", "A-0042"}}, "srv-3")
                  .Ok());
  const Intent a = **store_->Intents().FindIntent(ctx_, "a");
  EXPECT_EQ(a.state, "done");
  EXPECT_EQ(a.outcome, "applied");
  EXPECT_EQ(a.reason, "why");
  EXPECT_EQ(a.result_order_id, "ord-9");
  EXPECT_EQ(a.order_number, "A-0042");
  EXPECT_EQ(QueryInt(*raw_, "SELECT done_at FROM intent WHERE key = 'a'"), clock_.Millis());
  record({NewIntent("b")});
  EXPECT_EQ((*store_->Intents().FindIntent(ctx_, "b"))->server_clock, "srv-3");
  // An empty clock leaves the one kept.
  ASSERT_TRUE(store_->Intents().SettleIntents(ctx_, {{"b", "ok", "", "", ""}}, "").Ok());
  EXPECT_EQ(QueryText(*raw_, "SELECT value FROM setting WHERE name = 'documents.serverClock'"),
            "srv-3");
}

TEST_F(IntentsTest, DeferringWaitsLongerEachTime) {
  // Pairs of the deferrals so far and the next wait in seconds: 10 doubled per deferral, so 6
  // gives 640, and 7 would give 1280 and is held at 900. With 70 the doubling would no longer fit
  // into 64 bits, so the limit must hold there as well.
  const std::pair<int, std::int64_t> cases[] = {{0, 10},  {1, 20},  {2, 40},  {3, 80},  {4, 160},
                                                {5, 320}, {6, 640}, {7, 900}, {9, 900}, {70, 900}};
  for (const auto& [retries, seconds] : cases) {
    const std::string key = fmt::format("r{}", retries);
    PutIntent(*raw_, {.key = key, .state = "sending", .retries = retries});
    ASSERT_TRUE(store_->Intents().DeferIntents(ctx_, {key}).Ok());
    // The clock stands still during the test, so retry_at less the present time is the wait
    // itself, in milliseconds.
    EXPECT_EQ(
        QueryText(*raw_, "SELECT state || '|' || (retry_at - " + std::to_string(clock_.Millis()) +
                             ") || '|' || retries FROM intent WHERE key = '" + key + "'"),
        fmt::format("waiting|{}|{}", seconds * 1000, retries + 1));
  }
}

TEST_F(IntentsTest, Counts) {
  PutIntent(*raw_, {.key = "w", .state = "waiting"});
  PutIntent(*raw_, {.key = "s", .state = "sending"});
  PutIntent(*raw_, {.key = "d", .state = "done"});
  PutIntent(*raw_, {.key = "cs", .origin = "sib", .state = "sending"});
  PutIntent(*raw_, {.key = "old1", .bridge = "b0", .recorded_at = 50});
  PutIntent(*raw_, {.key = "old2", .bridge = "b0", .state = "sending", .recorded_at = 40});
  PutIntent(*raw_, {.key = "old3", .bridge = "b0", .state = "done", .recorded_at = 30});
  // The three are s, the copy cs and old2: neither origin nor bridge narrows this count.
  EXPECT_EQ(*store_->Intents().RecoverIntents(ctx_), 3);
  // w and s; the copy cs does not count here.
  EXPECT_EQ(*store_->Intents().IntentsWaiting(ctx_, "b1"), 2);
  auto stranded = store_->Intents().StrandedIntents(ctx_, "b1");
  ASSERT_TRUE(stranded.Ok());
  // old1 and old2. old3 is the oldest of that bridge but done, so the oldest time is 40 and not
  // 30.
  EXPECT_EQ(stranded->count, 2);
  EXPECT_EQ(stranded->oldest, base::FromUnixMillis(40));
  // Seen from b0 the stranded ones are w and s of b1; the copy is again left out.
  EXPECT_EQ(store_->Intents().StrandedIntents(ctx_, "b0")->count, 2);
  Exec(*raw_, "DELETE FROM intent WHERE bridge_id = 'b0'");
  EXPECT_TRUE(base::IsZero(store_->Intents().StrandedIntents(ctx_, "b1")->oldest));
}

TEST_F(IntentsTest, FeedPagesByRevision) {
  PutIntent(*raw_, {.key = "own1"});
  PutIntent(*raw_, {.key = "sib1", .origin = "sib"});
  PutIntent(*raw_, {.key = "other1", .origin = "other"});
  PutIntent(*raw_, {.key = "elsewhere", .bridge = "b0"});
  PutIntent(*raw_, {.key = "own2"});
  auto page = store_->Intents().IntentsSince(ctx_, "b1", {"sib"}, 0, 200);
  ASSERT_TRUE(page.Ok());
  // The rows hold the revisions 1 to 5 in the order they were put in. "other1" is a copy from an
  // origin not asked for and "elsewhere" belongs to another bridge, so both are missing.
  EXPECT_EQ(Keys(page->intents), "own1 sib1 own2");
  EXPECT_EQ(page->next, 5);
  EXPECT_FALSE(page->more);
  EXPECT_EQ(Keys(store_->Intents().IntentsSince(ctx_, "b1", {}, 0, 200)->intents), "own1 own2");

  // With a limit of 2 the page ends at revision 2, which becomes the cursor for the next call.
  page = store_->Intents().IntentsSince(ctx_, "b1", {"sib", "other"}, 0, 2);
  EXPECT_EQ(Keys(page->intents), "own1 sib1");
  EXPECT_EQ(page->next, 2);
  EXPECT_TRUE(page->more);
  page = store_->Intents().IntentsSince(ctx_, "b1", {"sib", "other"}, page->next, 2);
  // Revision 4 belongs to "elsewhere" and is skipped without using up a place, so the page holds
  // revisions 3 and 5.
  EXPECT_EQ(Keys(page->intents), "other1 own2");
  EXPECT_EQ(page->next, 5);
  EXPECT_FALSE(page->more);
  EXPECT_TRUE(store_->Intents().IntentsSince(ctx_, "b1", {}, 5, 2)->intents.empty());
  // A cursor from before the counter was reset starts over.
  EXPECT_EQ(Keys(store_->Intents().IntentsSince(ctx_, "b1", {}, 77, 200)->intents), "own1 own2");
  // A change shows the row again.
  ASSERT_TRUE(store_->Intents().BeginSending(ctx_, {"own1"}).Ok());
  // The move gave own1 a revision above 5, while own2 still stands at 5 and is not after the
  // cursor.
  EXPECT_EQ(Keys(store_->Intents().IntentsSince(ctx_, "b1", {}, 5, 200)->intents), "own1");
}

TEST_F(IntentsTest, FeedPagesCutAtFourMebibytesOfPayload) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::size_t first_page;
  };
  auto text = [](std::int64_t size, char c = 'x') { return std::string(size, c); };
  // The limit is 4194304 bytes. The first row comes even when it is larger, or the reader would
  // never get past it. In the third case two escaped characters count 12 instead of 2, which puts
  // the sum 2 bytes over, so the second row waits.
  const Case cases[] = {
      {"a first row of 5 MiB comes alone", {text(5 * kMiB), "1"}, 1},
      {"exactly 4 MiB fits", {text(4 * kMiB - 10), text(10), "1"}, 2},
      {"escaped bytes count six", {text(4 * kMiB - 10), text(2, '<'), "1"}, 1},
      {"one byte over", {text(2 * kMiB), text(2 * kMiB + 1)}, 1},
  };
  int bridge = 0;
  for (const Case& c : cases) {
    const std::string id = fmt::format("feed{}", bridge++);
    std::vector<Intent> batch;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      // A bridge id per case lets the feed be read from 0 and still hold just this case's rows.
      Intent x = NewIntent(fmt::format("{}-{}", id, i), "order.place", "", "", id);
      x.payload = B(c.payloads[i]);
      batch.push_back(x);
    }
    record(batch);
    auto page = store_->Intents().IntentsSince(ctx_, id, {}, 0, 200);
    ASSERT_TRUE(page.Ok());
    EXPECT_EQ(page->intents.size(), c.first_page) << c.name;
    // Each case has more payloads than fit its first page, so `more` has to be set in all four.
    EXPECT_EQ(page->more, c.first_page < c.payloads.size()) << c.name;
  }
}

// A reader pages through the feed while writers record and number: the pages together hold
// every intent once, and paging ends.
TEST_F(IntentsTest, ConcurrentFeedUnderInterleavedWrites) {
  // Each writer takes 15 numbers, 45 together, so the block cannot run out during the test.
  ASSERT_TRUE(store_->Documents()
                  .TakeDocuments(ctx_, {"", "", {}, NumberBlock{"b", "A", 1, 9999, 1}})
                  .Ok());
  constexpr int kWriters = 3;
  constexpr int kBatches = 15;
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Intent> batch;
        // Batches hold 1, 2 and 3 intents in turn, so their ends do not keep step with the
        // reader's pages of 4.
        for (int i = 0; i <= b % 3; ++i)
          batch.push_back(NewIntent(fmt::format("w{}-{}-{}", w, b, i)));
        ASSERT_TRUE(store_->Intents().RecordIntents(ctx_, batch).Ok());
        // Handed-out numbers share the counter and leave gaps in the intents' revisions.
        ASSERT_TRUE(store_->Numbers().GiveNumber(ctx_, fmt::format("n{}-{}", w, b)).Ok());
      }
      --writing;
    });
  }
  std::map<std::string, int> seen;
  std::int64_t since = 0;
  // While the writers run the reader may poll any number of times (a loaded machine makes
  // their commits slow); once they are done, paging through what is left must end.
  int pages_after_writers = 0;
  for (;;) {
    // Has to be read before the page. Read afterwards, it could report the writers as done
    // although the last of them committed just after the page was cut, and those intents would be
    // missed.
    const bool last_round = writing.load() == 0;
    auto page = store_->Intents().IntentsSince(ctx_, "b1", {}, since, 4);
    ASSERT_TRUE(page.Ok()) << page.Err().Text();
    ASSERT_GE(page->next, since);
    for (const Intent& x : page->intents) ++seen[x.key];
    since = page->next;
    if (last_round) {
      ASSERT_LT(++pages_after_writers, 1000);
    }
    // `more` being false is not enough while writers run, as they may still add rows behind the
    // cursor.
    if (last_round && !page->more) break;
  }
  for (std::thread& writer : writers) writer.join();
  std::int64_t total = 0;
  // 15 batches give 5 times 1 + 2 + 3, that is 30 intents a writer and 90 together.
  for (int b = 0; b < kBatches; ++b) total += b % 3 + 1;
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * total));
  // No intent changes after its recording here, so a second sighting would mean that the cursor
  // let a row through twice.
  for (const auto& [key, times] : seen) EXPECT_EQ(times, 1) << key;
}

TEST_F(IntentsTest, PruningDeletesWhatIsSettledAndOld) {
  constexpr std::int64_t kDay = 24 * 60 * 60 * 1000;
  // Day 200 leaves room to go back 90 days and still have times above zero.
  clock_.Set(200 * kDay);
  const std::int64_t cut = clock_.Millis() - 7 * kDay;
  // One millisecond before the cut goes and exactly at the cut stays, here and for the numbers
  // below. Copies are pruned like own intents, and "waiting-old" stays whatever its age because it
  // is not done.
  PutIntent(*raw_, {.key = "done-old", .state = "done", .done_at = cut - 1});
  PutIntent(*raw_, {.key = "copy-old", .origin = "sib", .state = "done", .done_at = cut - 1});
  PutIntent(*raw_, {.key = "done-new", .state = "done", .done_at = cut});
  PutIntent(*raw_, {.key = "waiting-old", .recorded_at = 1});
  // Receipts do not follow the cut but the clock: in the closed block the one issued 90 days and a
  // millisecond ago goes and the one of exactly 90 days stays. The block with closed_at 0 is open
  // and keeps its receipt, although that is by far the oldest.
  Exec(*raw_,
       fmt::format(
           "INSERT INTO number_given (key, number, block_id, given_at, origin, rev) VALUES "
           "('n-old', 'A-1', 'b', {0}, '', 1), ('n-copy', 'S-1', 's', {0}, 'sib', 2), "
           "('n-new', 'A-2', 'b', {1}, '', 3);"
           "INSERT INTO fiscal_block (block_id, bridge_id, scope, series, first_number, "
           "last_number, next_number, received_at, closed_at) VALUES "
           "('closed', 'b1', 's', 'A', 1, 9, 5, 1, 5), ('open', 'b1', 's', 'B', 1, 9, 5, 1, 0);"
           "INSERT INTO receipt (key, intent_key, block_id, number, payload, issued_at) "
           "VALUES ('r-old', 'i', 'closed', 1, x'00', {2}), ('r-kept', 'i', 'closed', 2, "
           "x'00', {3}), ('r-open', 'i', 'open', 1, x'00', 1)",
           cut - 1, cut, clock_.Millis() - 90 * kDay - 1, clock_.Millis() - 90 * kDay));
  auto pruned = store_->Intents().PruneOffline(ctx_, base::FromUnixMillis(cut));
  ASSERT_TRUE(pruned.Ok()) << pruned.Err().Text();
  // done-old and copy-old; the two numbers and the receipt deleted by the same call are not in the
  // answer.
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(
      QueryText(*raw_, "SELECT group_concat(key, ' ') FROM (SELECT key FROM intent ORDER BY key)"),
      "done-new waiting-old");
  EXPECT_EQ(QueryText(*raw_, "SELECT group_concat(key, ' ') FROM number_given"), "n-new");
  EXPECT_EQ(
      QueryText(*raw_, "SELECT group_concat(key, ' ') FROM (SELECT key FROM receipt ORDER BY key)"),
      "r-kept r-open");
}

}  // namespace
}  // namespace quarnel::store
