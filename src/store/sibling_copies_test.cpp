// Siblings' copies of intents: taking a sibling's rows (forward only), the siblings' feed,
// replaying the copies of silent siblings, and pruning.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing/intents.h"
#include "store/testing/internal/intent_rows.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using base::Context;
using namespace testing;  // the store's test support

constexpr std::int64_t kDay = 24 * 60 * 60 * 1000;
constexpr std::int64_t kMinute = 60 * 1000;

class CopiesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // Set before the base set-up runs, and far enough from zero that times some days back stay
    // positive.
    clock_.Set(100 * kDay);
    StoreTest::SetUp();
  }

  // A row of a sibling's feed.
  static Intent feedRow(std::string key, std::string state = "waiting",
                        std::string origin = "sib") {
    // The recording time stays unset, so a done row made here passes the age rule unless the test
    // gives it a time.
    Intent x = NewIntent(std::move(key), "order.place", "", "", "whatever");
    x.origin = std::move(origin);
    x.state = std::move(state);
    return x;
  }
  Copied take(const std::vector<Intent>& rows) {
    auto copied = store_->Copies().TakeCopies(ctx_, "me", rows);
    EXPECT_TRUE(copied.Ok()) << copied.Err().Text();
    // After a failure the test goes on with an empty result instead of reading a value that is not
    // there.
    return copied.Ok() ? *copied : Copied{};
  }
  // Joins state, outcome, revision and done time into one text, so comparing it before and after a
  // call also shows a needless new revision.
  std::string row(const std::string& key) {
    return QueryText(*raw_,
                     "SELECT state || '|' || outcome || '|' || rev || '|' || done_at "
                     "FROM intent WHERE key = '" +
                         key + "'");
  }
};

TEST_F(CopiesTest, ACopyIsKeptAsItsSiblingGaveIt) {
  Intent x = feedRow("k1", "done");
  x.kind = "order.step";
  x.order_id = "o1";
  x.after_intent = "k0";
  x.offline_printed = {"p1"};
  x.payload = B(R"({"a": 1})");
  x.device_clock = "dev";
  x.staff_user_id = "st";
  x.server_clock = "srv";
  // Six days is inside the seven-day limit; an older done row would not be taken at all.
  x.recorded_at = base::FromUnixMillis(clock_.Millis() - 6 * kDay);
  x.outcome = "applied";
  x.reason = "r";
  x.result_order_id = "ord";
  x.order_number = "A-0001";
  Copied copied = take({x});
  EXPECT_EQ(copied.new_keys, (std::vector<std::string>{"k1"}));
  EXPECT_EQ(copied.changed, 1);
  EXPECT_FALSE(copied.full);

  // The first star opens the result and the second the optional, so the key has to be found here.
  Intent got = **store_->Intents().FindIntent(ctx_, "k1");
  Intent want = x;
  want.bridge_id = "sib";  // a copy's bridge is the bridge that took it
  EXPECT_EQ(got, want);
  // The done time is this bridge's clock at the copying, although the row was recorded six days
  // earlier.
  EXPECT_EQ(QueryInt(*raw_, "SELECT done_at FROM intent WHERE key = 'k1'"), clock_.Millis());

  // A sibling's time that was never set becomes this bridge's now.
  take({feedRow("k2")});
  EXPECT_EQ(QueryInt(*raw_, "SELECT recorded_at FROM intent WHERE key = 'k2'"), clock_.Millis());
}

TEST_F(CopiesTest, RowsThatCannotBeTakenArePassedOver) {
  Intent no_key = feedRow("");
  // Each row breaks one rule: the origin is this bridge, the origin is empty, the key is empty, or
  // the state is unknown.
  Copied copied = take({feedRow("own-origin", "waiting", "me"), feedRow("no-origin", "waiting", ""),
                        no_key, feedRow("odd", "lost")});
  EXPECT_TRUE(copied.new_keys.empty());
  EXPECT_EQ(copied.changed, 0);
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM intent"), 0);
}

// A held copy only moves forward; an own intent never changes.
TEST_F(CopiesTest, CopiesOnlyMoveForward) {
  struct Case {
    std::string held;  // "own:<state>" or "copy:<state>"
    std::string row;
    std::string after;  // the held state afterwards
    bool changed;
  };
  // The cases cover each pair of known states except sending after done. The state "lost" ranks
  // below waiting, so even a waiting row moves that copy; the own rows stay as they are although
  // the incoming row is done.
  const Case cases[] = {
      {"copy:waiting", "waiting", "waiting", false}, {"copy:waiting", "sending", "sending", true},
      {"copy:waiting", "done", "done", true},        {"copy:sending", "waiting", "sending", false},
      {"copy:sending", "sending", "sending", false}, {"copy:sending", "done", "done", true},
      {"copy:done", "waiting", "done", false},       {"copy:done", "done", "done", false},
      {"copy:lost", "waiting", "waiting", true},     {"own:waiting", "done", "waiting", false},
      {"own:sending", "done", "sending", false},     {"own:done", "done", "done", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A key for each case keeps the cases apart in the one table.
    const std::string key = fmt::format("k{}", i++);
    const bool own = c.held.rfind("own:", 0) == 0;
    const std::string held_state = c.held.substr(c.held.find(':') + 1);
    PutIntent(*raw_, {.key = key, .origin = own ? "" : "sib", .state = held_state});
    const std::string before = row(key);
    Intent incoming = feedRow(key, c.row);
    // The incoming row differs in its answer and its payload: the answer may arrive with done, the
    // payload must not.
    incoming.outcome = "answer";
    incoming.payload = B(R"({"changed": true})");
    Copied copied = take({incoming});
    EXPECT_TRUE(copied.new_keys.empty()) << c.held << " <- " << c.row;
    EXPECT_EQ(copied.changed, c.changed ? 1 : 0) << c.held << " <- " << c.row;
    const std::string after = row(key);
    EXPECT_EQ(after.substr(0, after.find('|')), c.after) << c.held << " <- " << c.row;
    // The whole text is compared, so a refused row must leave the revision and the done time alone
    // too.
    if (!c.changed) {
      EXPECT_EQ(after, before) << c.held << " <- " << c.row;
    }
    if (c.changed && c.after == "done") {
      // The search starts at 5, just past the first bar in "done|answer|...", and finds the bar at
      // 11; the first 12 characters are therefore the state and the outcome with their bars.
      EXPECT_EQ(after.substr(0, after.find('|', 5) + 1), "done|answer|") << c.held;
      EXPECT_EQ(QueryInt(*raw_, "SELECT done_at FROM intent WHERE key = '" + key + "'"),
                clock_.Millis());
    }
    // Nothing but the state and the answer ever changes.
    EXPECT_EQ(QueryText(*raw_, "SELECT hex(payload) FROM intent WHERE key = '" + key + "'"), "7B7D")
        << c.held;
  }
}

TEST_F(CopiesTest, OldSettledRowsAreNotCopied) {
  auto at = [&](std::int64_t days_ago, std::string key) {
    Intent x = feedRow(std::move(key), "done");
    x.recorded_at = base::FromUnixMillis(clock_.Millis() - days_ago * kDay);
    return x;
  };
  // Eight days old but unsent, so the age rule does not apply and the row is copied.
  Intent old_waiting = at(8, "old-waiting");
  old_waiting.state = "waiting";
  Copied copied = take({at(8, "old-done"), at(6, "new-done"), old_waiting});
  EXPECT_EQ(copied.new_keys, (std::vector<std::string>{"new-done", "old-waiting"}));
}

TEST_F(CopiesTest, HoldsAtMost5000UnsentCopies) {
  Exec(*raw_,
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4999) "
       "INSERT INTO intent (key, bridge_id, staff_user_id, kind, payload, recorded_at, "
       "state, rev, origin) SELECT 'c' || x, 'sib', 's', 'k', x'7b7d', 1, 'sending', x, "
       "'sib' FROM c");
  // Own intents and settled copies do not count.
  PutIntent(*raw_, {.key = "own"});
  PutIntent(*raw_, {.key = "settled", .origin = "sib", .state = "done"});
  // With 4999 unsent copies held, w1 is the 5000th and w2 finds no room. d1 is done and needs
  // none, and w3 is refused like w2.
  Copied copied = take({feedRow("w1"), feedRow("w2"), feedRow("d1", "done"), feedRow("w3")});
  EXPECT_EQ(copied.new_keys, (std::vector<std::string>{"w1", "d1"}));
  EXPECT_TRUE(copied.full);
  // A held copy still moves forward when full.
  copied = take({feedRow("c1", "done"), feedRow("w4")});
  EXPECT_EQ(copied.changed, 1);
  EXPECT_TRUE(copied.full);
}

TEST_F(CopiesTest, PeerFeedNeverGivesTheAskerItsOwnIntentsBack) {
  PutIntent(*raw_, {.key = "own1", .bridge = "me"});
  PutIntent(*raw_, {.key = "bob1", .origin = "bob"});
  PutIntent(*raw_, {.key = "carol1", .origin = "carol"});
  // Has no origin but names another bridge than "me", and the feed below leaves it out.
  PutIntent(*raw_, {.key = "earlier", .bridge = "me-before"});
  PutIntent(*raw_, {.key = "own2", .bridge = "me"});
  // Bob is both the asker and one of the origins asked for; bob1 is held back all the same.
  auto page = store_->Copies().PeerIntents(ctx_, "me", "bob", {"bob", "carol"}, 0, 200);
  ASSERT_TRUE(page.Ok()) << page.Err().Text();
  EXPECT_EQ(Keys(page->intents), "own1 carol1 own2");
  for (const Intent& x : page->intents) {
    EXPECT_EQ(x.origin, x.key == "carol1" ? "carol" : "me") << x.key;
  }
  EXPECT_EQ(page->next, *store_->Copies().IntentRev(ctx_));
  EXPECT_FALSE(page->more);
  // With no origins named, the feed gives the bridge's own intents and no copies.
  EXPECT_EQ(Keys(store_->Copies().PeerIntents(ctx_, "me", "bob", {}, 0, 200)->intents),
            "own1 own2");

  // Dave took none of these rows, so bob1 is in his feed. The limit of 2 cuts the page after it,
  // and next leads to the remaining two.
  page = store_->Copies().PeerIntents(ctx_, "me", "dave", {"bob", "carol"}, 0, 2);
  EXPECT_EQ(Keys(page->intents), "own1 bob1");
  EXPECT_TRUE(page->more);
  page = store_->Copies().PeerIntents(ctx_, "me", "dave", {"bob", "carol"}, page->next, 2);
  EXPECT_EQ(Keys(page->intents), "carol1 own2");
  EXPECT_FALSE(page->more);
}

TEST_F(CopiesTest, CopiesGoInTheirSiblingsRecordingOrder) {
  // Copied in one order, recorded by the siblings in another.
  PutIntent(*raw_, {.key = "late", .origin = "bob", .recorded_at = 30});
  // Put before its predecessor, so it has the lower seq; recorded at the same millisecond, it
  // would go first if seq alone broke the tie.
  PutIntent(*raw_, {.key = "follower",
                    .kind = "order.step",
                    .after = "head",
                    .origin = "bob",
                    .recorded_at = 20});
  PutIntent(*raw_, {.key = "head", .origin = "bob", .recorded_at = 20});
  PutIntent(*raw_, {.key = "carol", .origin = "carol", .recorded_at = 10});
  PutIntent(*raw_, {.key = "dave", .origin = "dave", .recorded_at = 5});
  PutIntent(*raw_, {.key = "deferred",
                    .origin = "bob",
                    .recorded_at = 1,
                    // The fourth deferral's wait of 80 s, 20 s of it gone.
                    .retry_at = clock_.Millis() + kMinute,
                    .retries = 4});
  PutIntent(*raw_, {.key = "settled", .origin = "bob", .state = "done", .recorded_at = 1});
  // At the same millisecond the one without a predecessor goes first.
  EXPECT_EQ(Keys(store_->Copies().PendingCopies(ctx_, {"bob", "carol"}, 50)),
            "carol head follower late");
  EXPECT_EQ(Keys(store_->Copies().PendingCopies(ctx_, {}, 50)), "");
  EXPECT_EQ(Keys(store_->Copies().PendingCopies(ctx_, {"bob"}, 0)), "");

  EXPECT_EQ(*store_->Copies().CopyOrigins(ctx_),
            (std::vector<std::string>{"bob", "carol", "dave"}));
  // The six are late, follower, head, carol, dave and deferred: a copy waiting for its retry
  // counts, the settled one does not.
  EXPECT_EQ(*store_->Copies().CopiesWaiting(ctx_), 6);
}

// Siblings' rows can name each other in a circle; taking them for sending must end.
TEST_F(CopiesTest, CopiesInACircleEnd) {
  Intent a = feedRow("A");
  a.kind = "order.step";
  a.after_intent = "B";
  Intent b = feedRow("B");
  b.kind = "receipt.issued";
  b.after_intent = "A";
  Intent c = feedRow("C");
  // A names B as its predecessor and B names A, so neither can go first. C stands outside the
  // circle and must still be found.
  take({a, b, c});
  EXPECT_EQ(Keys(store_->Copies().PendingCopies(ctx_, {"sib"}, 50)), "C");
}

TEST_F(CopiesTest, WindowsOfCopiesFollowTheirOrder) {
  // More than one window of 4n: the second starts right after the first, in the same order.
  for (int i = 0; i < 6; ++i) {
    // These six steps belong to the order of the deferred receipt R and are recorded before x1, so
    // they fill the first window and half of the second.
    PutIntent(*raw_, {.key = fmt::format("w{}", i),
                      .kind = "order.step",
                      .order = "o1",
                      .origin = "bob",
                      .recorded_at = 10 + i});
  }
  // Its retry is a minute ahead, so R is in no window itself, yet the steps of its order must
  // still be held back for it.
  PutIntent(*raw_, {.key = "R",
                    .kind = "receipt.issued",
                    .order = "o1",
                    .origin = "bob",
                    .recorded_at = 100,
                    // The fourth deferral's wait of 80 s, 20 s of it gone.
                    .retry_at = clock_.Millis() + kMinute,
                    .retries = 4});
  PutIntent(*raw_, {.key = "x1", .origin = "bob", .recorded_at = 1000});
  PutIntent(
      *raw_,
      {.key = "x2", .kind = "order.step", .after = "x1", .origin = "bob", .recorded_at = 1000});
  // n = 1: windows of 4; w0..w3 and then w4, w5, x1, x2 all wait for R, but x1 does not.
  EXPECT_EQ(Keys(store_->Copies().PendingCopies(ctx_, {"bob"}, 1)), "x1");
}

TEST_F(CopiesTest, PruningKeepsSiblingsAndUnsentReceipts) {
  // Rows recorded at cut - 1 are old enough to go, while a row at cut itself stays, because the
  // comparison is strict.
  const std::int64_t cut = clock_.Millis() - 7 * kDay;
  PutIntent(*raw_, {.key = "a-old", .origin = "A", .recorded_at = cut - 1});
  PutIntent(*raw_, {.key = "c-old", .origin = "C", .recorded_at = cut - 1});
  PutIntent(*raw_, {.key = "c-new", .origin = "C", .recorded_at = cut});
  // Old and from a bridge that is not kept, but an unsent receipt, so it outlives the pruning; the
  // done one below does not.
  PutIntent(*raw_, {.key = "c-receipt",
                    .kind = "receipt.issued",
                    .origin = "C",
                    .state = "sending",
                    .recorded_at = cut - 1});
  PutIntent(*raw_, {.key = "c-receipt-done",
                    .kind = "receipt.issued",
                    .origin = "C",
                    .state = "done",
                    .recorded_at = cut - 1});
  PutIntent(*raw_, {.key = "own-old", .recorded_at = 1});
  // In the values {0} is cut - 1 and {1} is cut, so of C's two numbers nc is old enough to go and
  // nc-new is not.
  Exec(*raw_,
       fmt::format("INSERT INTO number_given (key, number, block_id, given_at, origin, rev) "
                   "VALUES ('na', 'A-1', 'a', {0}, 'A', 1), ('nc', 'C-1', 'c', {0}, 'C', 2), "
                   "('nc-new', 'C-2', 'c', {1}, 'C', 3), ('own', 'M-1', 'm', {0}, '', 4)",
                   cut - 1, cut));
  auto pruned = store_->Copies().PruneCopies(ctx_, {"A"}, base::FromUnixMillis(cut));
  ASSERT_TRUE(pruned.Ok()) << pruned.Err().Text();
  // The two are c-old and c-receipt-done. The number nc is deleted as well but is not part of the
  // count.
  EXPECT_EQ(*pruned, 2);
  EXPECT_EQ(
      QueryText(*raw_, "SELECT group_concat(key, ' ') FROM (SELECT key FROM intent ORDER BY key)"),
      "a-old c-new c-receipt own-old");
  EXPECT_EQ(
      QueryText(*raw_,
                "SELECT group_concat(key, ' ') FROM (SELECT key FROM number_given ORDER BY key)"),
      "na nc-new own");
  // Keeping no sibling prunes every origin.
  EXPECT_EQ(*store_->Copies().PruneCopies(ctx_, {}, base::FromUnixMillis(cut)), 1);
}

}  // namespace
}  // namespace quarnel::store
