/*
 * Drives the replay of intents recorded offline against a scripted shop server and checks what was
 * sent, what the store holds afterwards and what was logged. A test scripts the server, records
 * intents, runs a number of rounds, then reads the request bodies or batches, the intent rows and
 * the log lines. Store calls pass through a fake that can fail the settling of answers or run a
 * hook before intents are requeued. Time moves by hand: most back-off tests make each job lease
 * advance the clock one second, so a count of rounds is also a count of seconds. Scripts and
 * faults must be in place before the rounds they should affect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "store/testing/intents.h"
#include "uplink/internal/replay_parts.h"
#include "uplink/testing/loop.h"

namespace quarnel::uplink::testing {
namespace {

using fakes::IntentScript;
using std::chrono::seconds;
using store::Intent;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Batches = std::vector<std::vector<std::string>>;

constexpr char kReceipt[] = "receipt.issued";
// The whole reason text kept for an intent charged three times. It is compared letter for letter
// with the stored row, so a change of wording or of the charge limit in the replay must be
// repeated here.
constexpr char kStrikeReason[] =
    "unreadable_by_server: the API answered 500: the API failed on this action alone 3 times "
    "while it answered everything else";

// The store, with its settling failing while the test sets an error, and a hook of the test's
// when intents are put back to waiting.
class FaultyStore final : public StoreRoles {
 public:
  using StoreRoles::StoreRoles;
  // With an error set, the real store is not reached, so the rows stay exactly as they were when
  // the batch was sent. That is how a test gets an answer that arrived but could not be written.
  base::Status SettleIntents(const base::Context& ctx,
                             const std::vector<store::IntentOutcome>& outcomes,
                             std::string_view server_clock) override {
    if (settle_error) return *settle_error;
    return StoreRoles::SettleIntents(ctx, outcomes, server_clock);
  }
  // The hook runs before the real requeue, which still follows. A test can therefore change the
  // world at the moment between a batch's answer and the sending of its parts.
  base::Status RequeueIntents(const base::Context& ctx,
                              const std::vector<std::string>& keys) override {
    if (on_requeue) on_requeue();
    return StoreRoles::RequeueIntents(ctx, keys);
  }
  std::optional<base::Error> settle_error;
  std::function<void()> on_requeue;
};

// Decides whose copies this PC may replay: those of "s1" while the flag is set, and no other id.
// No port and an empty report keep the rest of the peer role out of these tests.
class FakePeers final : public Peers {
 public:
  int Port() override { return 0; }
  bool Replayable(std::string_view id) override { return replayable.load() && id == "s1"; }
  std::vector<PeerHeard> Report() override { return {}; }
  std::atomic<bool> replayable{true};
};

// Builds an intent of this PC, with kBridgeID as its bridge; tests that need a copy from another
// PC overwrite the bridge and origin afterwards. A payload size of 0 keeps the default payload.
// Any other size must be at least 2, because the two quotes are part of it: 1024 gives 1022
// letters between quotes.
Intent NewIntent(const std::string& key, const std::string& kind = "order.place",
                 const std::string& after = "", std::size_t payload_bytes = 0) {
  Intent x = store::testing::NewIntent(key, kind, after, "", kBridgeID);
  if (payload_bytes > 0) {
    // A JSON text of exactly that many bytes.
    x.payload = B("\"" + std::string(payload_bytes - 2, 'x') + "\"");
  }
  return x;
}

class ReplayTest : public LoopTest {
 protected:
  // The base set-up runs first, then the store hook is pointed at the fault-injecting store. This
  // has to happen before a round runs, or the settling and requeuing of that round would bypass
  // it.
  void SetUp() override {
    LoopTest::SetUp();
    hooks_.offline = &offline_;
  }
  // Records the intents in one call, in the order given. The assertion leaves only this helper
  // when it fails: the test is marked failed but goes on.
  void Record(std::vector<Intent> intents) {
    auto recorded = Store().Intents().RecordIntents(ctx_, intents);
    ASSERT_TRUE(recorded.Ok()) << recorded.Err().Text();
  }
  void Record(const std::string& key, const std::string& kind = "order.place",
              const std::string& after = "") {
    Record(std::vector<Intent>{NewIntent(key, kind, after)});
  }
  // "state|outcome|reason" of an intent.
  std::string Row(const std::string& key) {
    // The key is pasted into the SQL text, so test keys must hold no single quote. Empty columns
    // still leave their bars: "waiting||" is an intent with neither outcome nor reason.
    return Query("SELECT state || '|' || outcome || '|' || reason FROM intent WHERE key = '" + key +
                 "'");
  }
  // Tells an intent deferred to a later time from one merely put back: both are waiting, but a
  // deferred one has a retry time above zero.
  bool Deferred(const std::string& key) {
    return Query("SELECT state || ' ' || (retry_at > 0) FROM intent WHERE key = '" + key + "'") ==
           "waiting 1";
  }
  // Rounds a second apart: every lease takes a second and asks for the next round at once.
  void RoundsEverySecond() {
    // The clock moves inside the lease handler, so round n starts n - 1 seconds after the first.
    // The nudge keeps the loop from sitting out its usual wait, and the built-in answer lets the
    // round succeed, which leaves the replay's own back-off as the thing that decides when intents
    // are sent.
    shop_->Handle(ShopRoute::kJobs, [this](const ShopRequest& r) {
      Advance(seconds(1));
      link_->Nudge();
      return shop_->BuiltIn(r);
    });
  }

  // Wraps the same database the base fixture opened; the base is constructed before this member,
  // so db_ exists by then.
  FaultyStore offline_{db_.Store()};
};

// Calls the batching function directly, without a server or a loop, and compares the keys of the
// first batch it cuts.
TEST(ReplayParts, BatchesByWeightKeepGroupsWhole) {
  auto keys = [](const std::vector<Intent>& intents) {
    std::vector<std::string> out;
    for (const auto& x : intents) out.push_back(x.key);
    return out;
  };
  const std::size_t kib = 1024;
  struct Case {
    std::string name;
    std::vector<Intent> waiting;
    std::vector<std::string> batch;
  };
  // The limit is 256 KiB. Two intents of 200 KiB make 400, so the second waits. An order of 1 KiB
  // with two receipts of 300 makes 601, yet goes whole because a group is not split; "x" is left
  // behind. In the exact case the payloads are 1,024 bytes short of 256 KiB, 512 for each intent,
  // so that the weight counted besides the payload fills the gap. The last receipt follows "z",
  // not "a": 200 + 100 is over the limit and it is cut off, where a member of a's group would have
  // stayed.
  const std::vector<Case> cases = {
      {"three of 200 KiB: the first alone",
       {NewIntent("a", "order.place", "", 200 * kib), NewIntent("b", "order.place", "", 200 * kib),
        NewIntent("c", "order.place", "", 200 * kib)},
       {"a"}},
      {"an order and its receipts of 600 KiB: all of them",
       {NewIntent("o", "order.place", "", kib), NewIntent("r1", kReceipt, "o", 300 * kib),
        NewIntent("r2", kReceipt, "o", 300 * kib), NewIntent("x")},
       {"o", "r1", "r2"}},
      {"exactly 256 KiB is not cut",
       {NewIntent("a", "order.place", "", 128 * kib - 512),
        NewIntent("b", "order.place", "", 128 * kib - 512), NewIntent("c")},
       {"a", "b"}},
      {"a receipt after another intent is a group of its own",
       {NewIntent("a", "order.place", "", 200 * kib), NewIntent("r", kReceipt, "z", 100 * kib)},
       {"a"}},
      {"nothing waits", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys(byWeight(c.waiting)), c.batch) << c.name;
  }
}

// The body is compared as one exact string, so field order, escaping and spacing are all fixed
// here. The key's angle brackets are escaped while the payload goes out byte for byte.
TEST_F(ReplayTest, EnvelopesCarryTheIntentAsRecorded) {
  Record("warm-up");  // its answer gives this PC a server clock
  RunRounds(1);
  Intent x = NewIntent("k<1>", "order.place");
  x.order_id = "ord-9";
  x.offline_printed = {"p1", "p2"};
  x.device_clock = "2026-05-04T10:00:00+03:00";
  x.staff_user_id = "";
  // A payload that would not survive being parsed and written again: the number is too large for a
  // signed 64-bit integer and would lose digits as a double, and the odd spaces and the bare
  // ampersand would change.
  x.payload = B(R"({ "total" : 12345678901234567890, "note":"a&b" })");
  Record(std::vector<Intent>{x});
  // Read before the sending round, so the envelope is held to the clock stored with the intent
  // when it was recorded, not to a newer one learned from a later answer.
  const std::string server_clock = Query("SELECT server_clock FROM intent WHERE key = 'k<1>'");
  ASSERT_NE(server_clock, "");
  RunRounds(1);
  EXPECT_EQ(
      Bodies(ShopRoute::kIntents).back(),
      R"({"intents":[{"idempotencyKey":"k\u003c1\u003e","kind":"order.place",)"
      R"("orderId":"ord-9","offlinePrinted":["p1","p2"],)"
      R"("deviceClock":"2026-05-04T10:00:00+03:00","serverClockSeen":")" +
          server_clock +
          R"(","staffUserId":"","payload":{ "total" : 12345678901234567890, "note":"a&b" }}]})");
}

// Covers the three ways a receipt can point at its order: the order id the server gave, an id of
// its own, or just the key of the intent it follows.
TEST_F(ReplayTest, AReceiptNamesTheOrderTheServerMadeOfItsIntent) {
  Record("o1");
  shop_->ScriptIntent("o2", {"refused", "no table", "", true});
  Record("o2");
  RunRounds(1);
  // o1 became "order-1"; o2 was refused and has no order.
  Intent r1 = NewIntent("r1", kReceipt, "o1");
  Intent r2 = NewIntent("r2", kReceipt, "o2");
  r2.order_id = "ord-own";
  // r1 and r2 follow intents settled in the round before, while o3 and r3 travel in the same
  // batch, so o3 has no order id yet when r3's envelope is written.
  Record({r1, r2});
  Record("o3");
  Record("r3", kReceipt, "o3");
  RunRounds(1);
  const std::string body = Bodies(ShopRoute::kIntents).back();
  // Each expected text runs on to serverClockSeen, which also proves what is absent between: r1
  // has no afterIntent once its order is known, and r3 has no orderId.
  EXPECT_THAT(body, HasSubstr(R"({"idempotencyKey":"r1","kind":"receipt.issued",)"
                              R"("orderId":"order-1","serverClockSeen")"));
  EXPECT_THAT(body, HasSubstr(R"({"idempotencyKey":"r2","kind":"receipt.issued",)"
                              R"("orderId":"ord-own","afterIntent":"o2","serverClockSeen")"));
  EXPECT_THAT(body, HasSubstr(R"({"idempotencyKey":"r3","kind":"receipt.issued",)"
                              R"("afterIntent":"o3","serverClockSeen")"));
}

// All four batches go out in a single round. Two of 200 KiB would pass the 256 KiB limit, so a, b
// and c travel alone; the last group weighs 601 KiB and still goes whole, as its receipts must not
// be parted from their order.
TEST_F(ReplayTest, HeavyIntentsGoInBatchesOfBoundedWeightEachAnsweredInTurn) {
  const std::size_t kib = 1024;
  Record({NewIntent("a", "order.place", "", 200 * kib)});
  Record({NewIntent("b", "order.place", "", 200 * kib)});
  Record({NewIntent("c", "order.place", "", 200 * kib)});
  Record({NewIntent("o", "order.place", "", kib), NewIntent("r1", kReceipt, "o", 300 * kib),
          NewIntent("r2", kReceipt, "o", 300 * kib)});
  RunRounds(1);
  EXPECT_EQ(shop_->IntentBatches(), (Batches{{"a"}, {"b"}, {"c"}, {"o", "r1", "r2"}}));
  for (const char* key : {"a", "b", "c", "o", "r1", "r2"}) EXPECT_EQ(Row(key), "done|applied|");
}

TEST_F(ReplayTest, SettlingTakesEachResultAndPutsBackWhatWasNotAnswered) {
  // k-dup was answered once already, but this PC lost the answer.
  Record("k-dup");
  RunRounds(1);
  // Puts the row back to the state of a batch in flight, as if the answer had been lost. The next
  // round picks up such rows again along with the waiting ones.
  Exec("UPDATE intent SET state = 'sending' WHERE key = 'k-dup'");

  struct Case {
    std::string key;
    std::string kind;
    IntentScript script;
    std::string row;  // "" for deferred
  };
  // A script holds the outcome, the message, the error code and whether the server answers the
  // intent at all. The stored reason joins code and message: "E1" and "nothing to do" give "E1:
  // nothing to do". The code is not put in front of a message that already starts with it, so
  // "dup_order: it exists" stays as it is. A code alone stands alone, and neither gives an empty
  // reason.
  const std::vector<Case> cases = {
      {"k-applied", "order.place", {"applied", "", "", true}, "done|applied|"},
      {"k-starts",
       "order.place",
       {"refused", "dup_order: it exists", "dup_order", true},
       "done|refused|dup_order: it exists"},
      {"k-other",
       "order.step",
       {"ignored", "nothing to do", "E1", true},
       "done|ignored|E1: nothing to do"},
      {"k-error-only", "order.step", {"ignored", "", "E2", true}, "done|ignored|E2"},
      {"k-no-error", "order.step", {"ignored", "", "", true}, "done|ignored|"},
      {"k-missing", "order.step", {"applied", "", "", false}, "waiting||"},
      // An order the server asks to have again is sent again, as a receipt is.
      {"k-retry", "order.place", {"retry", "busy", "", true}, ""},
      {"k-retry-receipt", kReceipt, {"retry", "busy", "", true}, ""},
  };
  for (const Case& c : cases) {
    shop_->ScriptIntent(c.key, c.script);
    Record(std::vector<Intent>{NewIntent(c.key, c.kind)});
  }
  RunRounds(1);
  // All eight cases and k-dup travel in one batch, so the results are shown to be matched to their
  // own intents even when one of them is missing.
  ASSERT_EQ(shop_->IntentBatches().back().size(), cases.size() + 1);
  // The server recognises the repeated key and counts a duplicate; the row takes the outcome of
  // the first time, applied, instead of a state of its own for duplicates.
  EXPECT_EQ(Row("k-dup"), "done|applied|");
  EXPECT_EQ(shop_->Ledger().at("k-dup").duplicates, 1);
  for (const Case& c : cases) {
    if (c.row.empty()) {
      EXPECT_TRUE(Deferred(c.key)) << c.key;
    } else {
      EXPECT_EQ(Row(c.key), c.row) << c.key;
    }
  }
  // The three are k-dup in its first round, k-dup again as a duplicate, and k-applied. Refused and
  // ignored results are not counted as having reached the API.
  EXPECT_EQ(lines_->Count("an offline action reached the API"), 3);  // and the warm-up
  EXPECT_EQ(lines_->Count({"the API refused an offline action", "reason=\"dup_order: it exists\""}),
            1);
  // Receipts and other actions asked to be retried are logged on separate lines with their own
  // counts, so one of each gives a count of 1 twice.
  EXPECT_EQ(lines_->Count({"the API could not keep receipts printed offline just now", "count=1"}),
            1);
  EXPECT_EQ(lines_->Count({"the API could not take offline actions just now", "count=1"}), 1);
  EXPECT_EQ(lines_->Count(
                "the API answered a batch of offline actions without answering 1 of them; those "
                "are sent again next round"),
            1);
}

TEST_F(ReplayTest, AReceiptTheServerRefusesIsSaidForTheConsole) {
  shop_->ScriptIntent("r", {"refused", "bad vat", "", true});
  Record("r", kReceipt);
  RunRounds(1);
  EXPECT_EQ(Row("r"), "done|refused|bad vat");
  EXPECT_EQ(lines_->Count({"the API refused a receipt printed offline; someone must deal with it "
                           "in the console",
                           "intent=r", "reason=\"bad vat\""}),
            1);
}

// One intent the server rejects must not hold up its neighbours: after the batch of three fails,
// each is sent alone, and the blame falls on the one that fails alone.
TEST_F(ReplayTest, ARefusedBatchIsNarrowedDownToTheIntentTheServerCannotTake) {
  struct Case {
    std::string name;
    std::string kind;
    ShopAnswer refusal;
    std::string row;  // of the refused intent; "" for deferred
  };
  // A refused order gets the server's code, or unreadable_by_server when the answer has none,
  // followed by the status and the message if there is one. The receipt is the last case because
  // it stays waiting and could otherwise turn up in the batches of a later case.
  const std::vector<Case> cases = {
      {"422 with a code", "order.place",
       ShopAnswer::Error(422, "bad_payload", "the payload is no order"),
       "done|refused|bad_payload: the API answered 422: the payload is no order"},
      {"422 without a body", "order.place", ShopAnswer::Empty(422),
       "done|refused|unreadable_by_server: the API answered 422"},
      {"413", "order.place", ShopAnswer::Error(413, "too_large", ""),
       "done|refused|too_large: the API answered 413"},
      {"a receipt is deferred instead", kReceipt, ShopAnswer::Error(422, "bad_payload", "no"), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A prefix per case, "c1-", "c2-" and so on, keeps the keys apart, since the rows of earlier
    // cases remain in the same database.
    const std::string p = "c" + std::to_string(++n) + "-";
    shop_->ClearIntentRefusals();
    shop_->RefuseIntent(p + "b", c.refusal);
    Record({NewIntent(p + "a"), NewIntent(p + "b", c.kind), NewIntent(p + "c")});
    // Forgets the requests of earlier cases so that the batches compared below are this case's
    // alone.
    shop_->ClearRequests();
    RunRounds(1);
    EXPECT_EQ(shop_->IntentBatches(),
              (Batches{{p + "a", p + "b", p + "c"}, {p + "a"}, {p + "b"}, {p + "c"}}));
    EXPECT_EQ(Row(p + "a"), "done|applied|");
    EXPECT_EQ(Row(p + "c"), "done|applied|");
    if (c.row.empty()) {
      EXPECT_TRUE(Deferred(p + "b"));
    } else {
      EXPECT_EQ(Row(p + "b"), c.row);
    }
  }
  // One for each of the three order cases; the receipt is reported by a line of its own.
  EXPECT_EQ(lines_->Count("the API will never take an offline action; it is kept as refused"), 3);
  EXPECT_EQ(lines_->Count({"the API cannot take a receipt printed offline; it stays on this PC",
                           "reason=\"bad_payload: the API answered 422: no\""}),
            1);
  EXPECT_EQ(lines_->Count("the API would not take a batch of offline actions"), 0);
}

// The order and its receipts form one group, which weight alone would not split. A refusal does
// split it, and the order goes first so that its receipts can use the result.
TEST_F(ReplayTest, AGroupRefusedWholeIsSentIntentByIntent) {
  shop_->RefuseBatches(ShopAnswer::Error(500, "", ""));
  Record({NewIntent("o"), NewIntent("r1", kReceipt, "o"), NewIntent("r2", kReceipt, "o")});
  RunRounds(1);
  // The receipts, sent after their order went through, name the order it became.
  EXPECT_EQ(shop_->IntentBatches(), (Batches{{"o", "r1", "r2"}, {"o"}, {"r1"}, {"r2"}}));
  // The last body is r2's. Its envelope was written after o was settled, so it names order-1.
  EXPECT_THAT(Bodies(ShopRoute::kIntents).back(), HasSubstr(R"("orderId":"order-1")"));
  for (const char* key : {"o", "r1", "r2"}) EXPECT_EQ(Row(key), "done|applied|");
}

TEST_F(ReplayTest, WhileTheServerTakesNoBatchTheReplayBacksOffTo15Minutes) {
  RoundsEverySecond();
  base::Mutex mu;
  std::vector<base::WallTime> tried;  // guarded by mu
  shop_->Handle(ShopRoute::kIntents, [&](const ShopRequest&) {
    base::MutexLock lock(mu);
    // Nothing in this handler moves the clock, so a batch and its lone part, sent in the same
    // round, record the same time.
    tried.push_back(Now());
    return ShopAnswer::Error(503, "", "");
  });
  Record("lonely");
  // The ten tries fall at 0, 10, 30, 70, 150, 310, 630, 1270, 2170 and 3070 seconds; the next
  // would be at 3970, beyond these 3100 rounds.
  RunRounds(3100);
  base::MutexLock lock(mu);
  // Each try is the batch and then its one part.
  ASSERT_EQ(tried.size() % 2, 0u);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 2; i < tried.size(); i += 2) {
    EXPECT_EQ(tried[i - 1], tried[i - 2]);
    gaps.push_back(std::chrono::duration_cast<seconds>(tried[i] - tried[i - 2]).count());
  }
  // The wait doubles from 10 seconds until 640; the next doubling, 1280, is held at 900 seconds.
  EXPECT_THAT(gaps, ElementsAre(10, 20, 40, 80, 160, 320, 640, 900, 900));
  // With no other intent to compare, the server's failure is no intent's fault: it waits.
  EXPECT_EQ(Row("lonely"), "waiting||");
  // Said once over ten failed tries, so a long outage does not fill the log.
  EXPECT_EQ(lines_->Count("the API would not take a batch of offline actions"), 1);
  EXPECT_EQ(Link().CurrentState().link, kConnected);
}

// The replay's back-off lasts as long whatever the PC's clock does meanwhile.
TEST_F(ReplayTest, TheBackOffLastsAsLongWhenTheWallClockSteps) {
  RoundsEverySecond();
  for (const ::quarnel::testing::WallStep& c : ::quarnel::testing::kWallStepsOfAnHour) {
    SCOPED_TRACE(c.name);
    // Drops the link and with it the back-off left by the case before, so each clock step starts
    // from a first try at once.
    link_.reset();
    base::Mutex mu;
    std::vector<base::SteadyTime> tried;  // guarded by mu
    shop_->Handle(ShopRoute::kIntents, [&](const ShopRequest&) {
      base::MutexLock lock(mu);
      // Tries are timed on the steady clock, because the wall clock jumps in the middle of the
      // measurement.
      tried.push_back(Steady());
      return ShopAnswer::Error(503, "", "");
    });
    // The PC's clock is set in the wait after the first round, which began the back-off.
    const std::size_t first = waits_.size();
    // Waits are numbered across the whole test, so the index is taken before the rounds start; the
    // step then happens in exactly one wait, the first of this case.
    during_wait_ = [&](std::size_t n) {
      if (n == first) StepWall(c.by);
    };
    const std::string key = std::string("lonely, ") + c.name;
    Record(key);
    // Forty seconds hold the tries at 0, 10 and 30; the fourth would come at 70.
    RunRounds(40);
    {
      base::MutexLock lock(mu);
      std::vector<std::int64_t> at;
      for (const base::SteadyTime t : tried) {
        at.push_back(std::chrono::duration_cast<seconds>(t - tried.front()).count());
      }
      // The batch and its one part at 0, 10 and 30 seconds.
      EXPECT_THAT(at, ElementsAre(0, 0, 10, 10, 30, 30));
    }
    // The callback refers to locals of this pass of the loop, so it must be gone before they are.
    during_wait_ = nullptr;
    // The server takes it once it answers.
    shop_->Reset(ShopRoute::kIntents);
    // The next try would still be some 30 seconds away. A new link starts without that back-off,
    // so one round is enough to send the intent.
    link_.reset();
    RunRounds(1);
    EXPECT_EQ(Row(key), "done|applied|");
  }
}

// At the start of an internet cut, a batch gets the server's 503 and its parts then cannot
// connect: that is the outage the round tells of at WARN, not the server refusing the batch.
TEST_F(ReplayTest, PartsThatCannotConnectAfterTheBatchs503AreAnOutageNotARefusal) {
  shop_->Answer(ShopRoute::kIntents, ShopAnswer::Error(503, "", ""));
  // Requeuing happens after the batch's 503 and before its parts are sent, so closing the server
  // here makes the parts fail to connect.
  offline_.on_requeue = [this] {  // the batch's answer came: the internet is cut
    offline_.on_requeue = nullptr;
    shop_->Close();
  };
  Record({NewIntent("a"), NewIntent("b")});
  RunRounds(1);
  // The server saw just the batch: the part tried afterwards found nothing to connect to.
  EXPECT_EQ(shop_->IntentBatches(), (Batches{{"a", "b"}}));
  EXPECT_EQ(Row("a"), "waiting||");
  EXPECT_EQ(Row("b"), "waiting||");
  EXPECT_EQ(lines_->Count("the API would not take a batch of offline actions"), 0);
  EXPECT_EQ(lines_->Count("level=ERROR"), 0) << lines_->All();
  EXPECT_EQ(lines_->Count({"level=WARN",
                           "the offline actions did not all reach the API this round; they are "
                           "sent again"}),
            1);
  EXPECT_EQ(Link().CurrentState().link, kOffline);
}

// Parts that get no answer while the rest of the round succeeds (the intents route overloaded,
// its answers unreadable) still back the replay off: no round sends the batch again at once.
TEST_F(ReplayTest, PartsWithoutAnAnswerBackTheReplayOffWhileTheRoundSucceeds) {
  RoundsEverySecond();
  base::Mutex mu;
  std::vector<base::WallTime> batches;  // guarded by mu
  shop_->Handle(ShopRoute::kIntents, [&](const ShopRequest& r) {
    // Only a request without b, which is a sent alone, gets the broken JSON. The batch and b alone
    // would both get the 503 and be noted.
    if (r.body.find("\"b\"") == std::string::npos) return ShopAnswer::Json("{");
    base::MutexLock lock(mu);
    batches.push_back(Now());
    return ShopAnswer::Error(503, "", "");
  });
  Record({NewIntent("a"), NewIntent("b")});
  RunRounds(40);
  base::MutexLock lock(mu);
  std::vector<std::int64_t> at;
  for (const base::WallTime t : batches)
    at.push_back(std::chrono::duration_cast<seconds>(t - batches.front()).count());
  // One entry for each try, not two, shows that b is not sent alone once a has come back without a
  // readable answer. The gaps of 10 and 20 seconds are the usual back-off.
  EXPECT_THAT(at, ElementsAre(0, 10, 30));
  EXPECT_EQ(lines_->Count("the API would not take a batch of offline actions"), 0);
  EXPECT_EQ(Row("a"), "waiting||");
  EXPECT_EQ(Link().CurrentState().link, kConnected);
}

// Five failed tries are more than the three charges that get an intent refused, yet neither is
// charged: a failure counts against an intent only if the server takes another one in its place.
TEST_F(ReplayTest, WhileTheIntentsRouteFailsForAllNoIntentIsBlamed) {
  RoundsEverySecond();
  shop_->Answer(ShopRoute::kIntents, ShopAnswer::Error(503, "", ""));
  Record("a");
  Record("b");
  RunRounds(200);                                     // tries at 0, 10, 30, 70 and 150 seconds
  EXPECT_EQ(shop_->Count(ShopRoute::kIntents), 15u);  // the batch, a, and b to compare
  EXPECT_EQ(Row("a"), "waiting||");
  EXPECT_EQ(Row("b"), "waiting||");
  EXPECT_EQ(lines_->Count("the API will never take an offline action"), 0);
}

TEST_F(ReplayTest, AnIntentTheServerFailsOnWhileItTakesOthersIsRefusedAfterThreeCharges) {
  RoundsEverySecond();
  // A batch holding this key gets the 503 too, which forces it to be split; the other intents
  // succeed when sent alone.
  shop_->RefuseIntent("bad", ShopAnswer::Error(503, "", ""));
  // The second round's lease fails: a round that did not all succeed charges nothing.
  std::atomic<int> leases{0};
  // Replaces the handler set by RoundsEverySecond, so the clock step and the nudge are repeated
  // here.
  shop_->Handle(ShopRoute::kJobs, [&](const ShopRequest& r) {
    Advance(seconds(1));
    link_->Nudge();
    // With one lease a second, the round that starts at 10 seconds is the eleventh; that is the
    // round of the second try.
    return ++leases == 11 ? ShopAnswer::Error(500, "", "") : shop_->BuiltIn(r);
  });
  Record({NewIntent("bad"), NewIntent("k1"), NewIntent("k2"), NewIntent("k3"), NewIntent("k4")});
  RunRounds(100);
  // Tries at 0 s (k1 compared), 10 s (k2; its round fails), 30 s (k3) and 70 s (k4).
  Batches alone;
  for (const auto& batch : shop_->IntentBatches()) {
    if (batch == std::vector<std::string>{"bad"}) alone.push_back(batch);
  }
  // Four lone sends but three charges, since the one at 10 seconds does not count. Each try also
  // uses up one healthy intent for comparison, which is why four are recorded.
  EXPECT_EQ(alone.size(), 4u);
  EXPECT_EQ(Row("bad"), std::string("done|refused|") + kStrikeReason);
  for (const char* key : {"k1", "k2", "k3", "k4"}) EXPECT_EQ(Row(key), "done|applied|");
  EXPECT_EQ(lines_->Count({"the API will never take an offline action", "kind=order.place"}), 1);
}

TEST_F(ReplayTest, AnAnswerThatCannotBeKeptLeavesTheBatchToBeSentAgain) {
  Record("a");
  Record("b");
  offline_.settle_error = base::Error("disk I/O error");
  RunRounds(1);
  // Neither done nor waiting: the rows keep the state they had in flight, and the next round sends
  // them again under the same keys, which lets the server recognise them.
  EXPECT_EQ(Row("a"), "sending||");
  EXPECT_EQ(Row("b"), "sending||");
  EXPECT_EQ(lines_->Count("could not keep what the API answered about offline actions; they are "
                          "sent again: disk I/O error"),
            1);
  offline_.settle_error.reset();
  RunRounds(1);
  EXPECT_EQ(Row("a"), "done|applied|");
  EXPECT_EQ(Row("b"), "done|applied|");
  // The server took each once and answered the second time "duplicate".
  EXPECT_EQ(shop_->Ledger().at("a").duplicates, 1);
  EXPECT_EQ(shop_->Ledger().at("a").outcome, "applied");
}

// A bare 404 is read as a server without this route. It blames no intent, and unlike a 503 the
// batch is not tried again in parts: two rounds make two requests.
TEST_F(ReplayTest, A404WithoutResultsLeavesEverythingWaitingAndWithResultsIsAnAnswer) {
  FakePeers peers;
  hooks_.peers = &peers;
  ASSERT_TRUE(Store()
                  .Copies()
                  .TakeCopies(ctx_, kBridgeID, {[] {
                                Intent x = NewIntent("copy-1");
                                x.bridge_id = x.origin = "s1";
                                x.state = "waiting";
                                return x;
                              }()})
                  .Ok());
  Record("a");
  shop_->Answer(ShopRoute::kIntents, ShopAnswer::Error(404, "not_found", "no such route"));
  RunRounds(2);
  EXPECT_EQ(shop_->IntentBatches(), (Batches{{"a"}, {"a"}}));  // copies not tried
  EXPECT_EQ(Row("a"), "waiting||");
  EXPECT_EQ(lines_->Count({"the server does not take offline actions yet", "waiting=1"}), 1);

  shop_->Reset(ShopRoute::kIntents);
  // The same status, but now the body carries a result for each intent, and the results count, not
  // the status. With a settled, the copy gets its turn in the same round.
  shop_->SetIntentsStatus(404);
  RunRounds(1);
  EXPECT_EQ(Row("a"), "done|applied|");
  EXPECT_EQ(Row("copy-1"), "done|applied|");
}

TEST_F(ReplayTest, TenBatchesARoundThenTheNextRoundAtOnceAndCopiesOnlyAfterOwnIntents) {
  FakePeers peers;
  hooks_.peers = &peers;
  std::vector<Intent> copies;
  for (const char* key : {"copy-1", "copy-2"}) {
    Intent x = NewIntent(key);
    // Both copies wait in the store; who recorded them decides whether they are sent.
    x.bridge_id = x.origin = std::string(key) == "copy-1" ? "s1" : "s2";  // s2 is not replayable
    x.state = "waiting";
    copies.push_back(x);
  }
  ASSERT_TRUE(Store().Copies().TakeCopies(ctx_, kBridgeID, copies).Ok());
  std::vector<Intent> own;
  // One more than ten batches of 50 can carry, so a single intent is left for the second round.
  for (int i = 0; i < 501; ++i) own.push_back(NewIntent("k" + std::to_string(i)));
  Record(own);

  const auto waits = RunRounds(2);
  const Batches batches = shop_->IntentBatches();
  ASSERT_EQ(batches.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(batches[i].size(), 50u);
  // The loop did not sit out its wait after the first round, because a round stopped by the batch
  // limit asks for the next one at once.
  EXPECT_TRUE(waits.at(0).nudged);
  // The remaining own intent goes alone although there was room beside it: copies are not mixed
  // into a batch of own intents.
  EXPECT_EQ(batches[10], std::vector<std::string>{"k500"});
  EXPECT_EQ(batches[11], std::vector<std::string>{"copy-1"});
  EXPECT_EQ(Row("copy-2"), "waiting||");
}

// The store's batch is short of 50 when its next group does not fit, or when it holds back
// steps until their table's bill may go with them: neither ends the round.
TEST_F(ReplayTest, ABatchTheStoreCutShortDoesNotEndTheRound) {
  struct Case {
    std::string name;
    std::vector<Intent> waiting;
    std::vector<std::size_t> batches;  // their sizes, all in one round
  };
  // The head and its four receipts are a group of 5. After 48 single intents there is room for 2,
  // so the batch closes at 48 and the second takes the group and "last", 6 in all.
  std::vector<Intent> group_too_big;
  for (int i = 0; i < 48; ++i) group_too_big.push_back(NewIntent("a" + std::to_string(i)));
  group_too_big.push_back(NewIntent("head"));
  for (int i = 0; i < 4; ++i) {
    group_too_big.push_back(NewIntent("r" + std::to_string(i), kReceipt, "head"));
  }
  group_too_big.push_back(NewIntent("last"));
  // 60 tables placed offline, each with three steps; then their bills.
  std::vector<Intent> tables;
  for (int i = 0; i < 60; ++i) {
    const std::string place = "t" + std::to_string(i);
    tables.push_back(NewIntent(place));
    for (int j = 0; j < 3; ++j) {
      tables.push_back(NewIntent(place + "-step" + std::to_string(j), "order.step", place));
    }
  }
  // The bills are recorded after all the tables and steps: 60 tables, 180 steps and 60 bills make
  // 300 intents, which is six full batches and below the ten a round may send.
  for (int i = 0; i < 60; ++i) {
    const std::string place = "t" + std::to_string(i);
    tables.push_back(NewIntent(place + "-bill", kReceipt, place));
  }
  const Case cases[] = {
      {"a group that does not fit", group_too_big, {48, 6}},
      {"steps before their bills", tables, {50, 50, 50, 50, 50, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shop_->ClearRequests();
    Record(c.waiting);
    RunRounds(1);
    std::vector<std::size_t> sizes;
    for (const auto& batch : shop_->IntentBatches()) sizes.push_back(batch.size());
    EXPECT_EQ(sizes, c.batches);
    // The sizes alone would not show that each intent was settled; no row may be left in another
    // state.
    EXPECT_EQ(Query("SELECT COUNT(*) FROM intent WHERE state <> 'done'"), "0");
  }
}

TEST_F(ReplayTest, NothingIsSentWhileTheBackOffLastsOwnIntentsAndCopiesAlike) {
  FakePeers peers;
  hooks_.peers = &peers;
  Intent copy = NewIntent("copy-1");
  copy.bridge_id = copy.origin = "s1";
  copy.state = "waiting";
  ASSERT_TRUE(Store().Copies().TakeCopies(ctx_, kBridgeID, {copy}).Ok());
  // Two failures cover the whole first try: the batch of a, then a on its own.
  shop_->FailNext(ShopRoute::kIntents, 2, ShopAnswer::Error(503, "", ""));
  Record("a");
  RoundsEverySecond();
  RunRounds(10);  // the first try at 0 s, the next not before 10 s
  // Ten rounds cover seconds 0 to 9. The copy could be replayed in that time, but it is held by
  // the same back-off as the own intents.
  EXPECT_EQ(shop_->Count(ShopRoute::kIntents), 2u);
  RunRounds(1);
  // The round at 10 seconds sends a, which now succeeds, and then goes on to the copy without
  // waiting for another round.
  EXPECT_EQ(shop_->IntentBatches(), (Batches{{"a"}, {"a"}, {"a"}, {"copy-1"}}));
  EXPECT_EQ(Row("a"), "done|applied|");
}

}  // namespace
}  // namespace quarnel::uplink::testing
