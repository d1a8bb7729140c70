// The order in which intents go to the server: the examples of the rules, properties over
// randomised batches, a window whose every row waits, and intents that name each other in a
// circle.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "store/store.h"
#include "store/testing/intents.h"
#include "store/testing/internal/intent_rows.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using base::Context;
using namespace testing;  // the store's test support

class SendingOrderTest : public testing::StoreTest {
 protected:
  std::string pending(std::int64_t n, const std::string& bridge = "b1") {
    return Keys(store_->Intents().PendingIntents(ctx_, bridge, n));
  }
  void defer(const std::string& key) {
    ASSERT_TRUE(store_->Intents().DeferIntents(ctx_, {key}).Ok());
  }
};

TEST_F(SendingOrderTest, AReceiptGoesRightBehindItsHeadAndFollowersAfter) {
  // P, Q after P, R a receipt after P, read in that order: P, R, Q.
  PutIntent(*raw_, {.key = "P"});
  PutIntent(*raw_, {.key = "Q", .kind = "order.step", .after = "P"});
  PutIntent(*raw_, {.key = "R", .kind = "receipt.issued", .after = "P"});
  EXPECT_EQ(pending(50), "P R Q");
  // R read before P gives the same.
  PutIntent(*raw_, {.key = "R2", .kind = "receipt.issued", .after = "P2", .bridge = "b2"});
  PutIntent(*raw_, {.key = "P2", .bridge = "b2"});
  PutIntent(*raw_, {.key = "Q2", .kind = "order.step", .after = "P2", .bridge = "b2"});
  EXPECT_EQ(pending(50, "b2"), "P2 R2 Q2");
  // A follower read before its predecessor waits for it.
  PutIntent(*raw_, {.key = "F3", .kind = "order.step", .after = "P3", .bridge = "b3"});
  PutIntent(*raw_, {.key = "P3", .bridge = "b3"});
  EXPECT_EQ(pending(50, "b3"), "P3 F3");
}

TEST_F(SendingOrderTest, AGroupIsNeverSplit) {
  PutIntent(*raw_, {.key = "H"});
  for (int i = 1; i <= 3; ++i) {
    PutIntent(*raw_, {.key = fmt::format("R{}", i), .kind = "receipt.issued", .after = "H"});
  }
  PutIntent(*raw_, {.key = "X"});
  // The first group is taken whole even when it is larger than n.
  EXPECT_EQ(pending(2), "H R1 R2 R3");

  // Once one intent is taken, a group that does not fit ends the batch, even if a smaller
  // group follows.
  PutIntent(*raw_, {.key = "A", .bridge = "b2"});
  PutIntent(*raw_, {.key = "H2", .bridge = "b2"});
  PutIntent(*raw_, {.key = "S1", .kind = "receipt.issued", .after = "H2", .bridge = "b2"});
  PutIntent(*raw_, {.key = "S2", .kind = "receipt.issued", .after = "H2", .bridge = "b2"});
  PutIntent(*raw_, {.key = "B", .bridge = "b2"});
  EXPECT_EQ(pending(2, "b2"), "A");
  EXPECT_EQ(pending(4, "b2"), "A H2 S1 S2");
}

TEST_F(SendingOrderTest, AFollowerWaitsForAPredecessorOutsideTheBatch) {
  struct Case {
    std::string predecessor;  // the state of the predecessor, a sibling's copy; "" for none
    bool sent;
  };
  const Case cases[] = {{"waiting", false}, {"sending", false}, {"done", true}, {"", true}};
  int i = 0;
  for (const Case& c : cases) {
    const std::string bridge = fmt::format("b{}", i++);
    const std::string head = bridge + "-head";
    if (!c.predecessor.empty()) {
      PutIntent(*raw_, {.key = head, .origin = "sib", .state = c.predecessor});
    }
    PutIntent(*raw_, {.key = bridge + "-f", .kind = "order.step", .after = head, .bridge = bridge});
    PutIntent(*raw_, {.key = bridge + "-x", .bridge = bridge});
    EXPECT_EQ(pending(50, bridge), c.sent ? bridge + "-f " + bridge + "-x" : bridge + "-x")
        << c.predecessor;
  }
}

TEST_F(SendingOrderTest, AnActionWaitsForItsOrdersReceiptOutsideTheBatch) {
  PutIntent(*raw_, {.key = "P"});
  PutIntent(*raw_, {.key = "R", .kind = "receipt.issued", .order = "o1"});
  PutIntent(*raw_, {.key = "V", .kind = "order.void", .order = "o1"});
  PutIntent(*raw_, {.key = "W", .kind = "order.step", .after = "V"});
  PutIntent(*raw_, {.key = "C", .kind = "cash.collected", .after = "P"});
  PutIntent(*raw_, {.key = "RP", .kind = "receipt.issued", .after = "P"});
  // Inside the batch they go together.
  EXPECT_EQ(pending(50), "P RP R V W C");
  // The receipts deferred: the actions on their orders wait, and so does what follows them.
  defer("R");
  defer("RP");
  EXPECT_EQ(pending(50), "P");
  // A receipt that is done no longer holds anything back.
  ASSERT_TRUE(store_->Intents().SettleIntents(ctx_, {{"R", "ok", "", "", ""}}, "").Ok());
  EXPECT_EQ(pending(50), "P V W");
  clock_.Advance(10'000);
  EXPECT_EQ(pending(50), "P RP V W C");
}

// A retry time is kept by the wall clock, which staff and the time sync step: a clock set back
// must hold no intent longer than its own retry wait from now (the back-off of its deferrals),
// whether an own intent, a receipt an action waits for, or a sibling's copy. A clock set forward
// may end the wait early.
TEST_F(SendingOrderTest, AClockSetBackHoldsNoIntentLongerThanItsOwnRetryWait) {
  constexpr std::int64_t kSecond = 1000;
  constexpr std::int64_t kTenMinutes = 600 * kSecond;
  struct Case {
    std::string what;
    int deferrals;        // the last one set a wait of 10 s doubled for each before, at most 900 s
    std::int64_t before;  // how long after the last deferral the clock is set
    std::int64_t step;    // how far it is set
    std::int64_t left;    // how long the intents wait after that
  } cases[] = {
      {"no step, a wait of 10 s", 1, 0, 0, 10 * kSecond},
      {"no step, 30 s into a wait of 80 s", 4, 30 * kSecond, 0, 50 * kSecond},
      {"set back ten minutes, a wait of 10 s", 1, 0, -kTenMinutes, 0},
      {"set back ten minutes, a wait of 160 s", 5, 0, -kTenMinutes, 0},
      {"set back ten minutes, a wait of 640 s", 7, 0, -kTenMinutes, 0},
      {"set back ten minutes, a wait of 900 s", 8, 0, -kTenMinutes, 0},
      {"set back ten minutes, 120 s into a wait of 80 s", 4, 120 * kSecond, -kTenMinutes, 0},
      // The retry time lies as far ahead as the wait: it is kept.
      {"set back ten minutes, 600 s into a wait of 640 s", 7, 600 * kSecond, -kTenMinutes,
       640 * kSecond},
      {"set back ten minutes, 599 s into a wait of 640 s", 7, 599 * kSecond, -kTenMinutes, 0},
      {"set back ten minutes, 700 s into a wait of 900 s", 8, 700 * kSecond, -kTenMinutes,
       800 * kSecond},
      {"set back an hour, a wait of 900 s", 9, 0, -3600 * kSecond, 0},
      {"set forward an hour, a wait of 900 s", 9, 0, 3600 * kSecond, 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bridge = fmt::format("b{}", ++i);
    const std::string sibling = fmt::format("sib{}", i);
    const std::string order = fmt::format("o{}", i);
    const std::int64_t earlier = c.deferrals - 1;
    PutIntent(*raw_,
              {.key = bridge + "-own", .bridge = bridge, .state = "sending", .retries = earlier});
    PutIntent(*raw_, {.key = bridge + "-receipt",
                      .kind = "receipt.issued",
                      .order = order,
                      .bridge = bridge,
                      .retries = earlier});
    PutIntent(*raw_,
              {.key = bridge + "-void", .kind = "order.void", .order = order, .bridge = bridge});
    PutIntent(*raw_, {.key = sibling + "-copy", .origin = sibling, .retries = earlier});
    for (const std::string& key : {bridge + "-own", bridge + "-receipt", sibling + "-copy"}) {
      defer(key);
    }
    // The store reads the wall clock alone: a step and time passing move it alike.
    clock_.Advance(c.before + c.step);
    auto expect_due = [&](bool due) {
      EXPECT_EQ(pending(50, bridge),
                due ? fmt::format("{0}-own {0}-receipt {0}-void", bridge) : std::string());
      EXPECT_EQ(Keys(store_->Copies().PendingCopies(ctx_, {sibling}, 50)),
                due ? sibling + "-copy" : std::string());
    };
    if (c.left > 0) {
      clock_.Advance(c.left - 1);
      expect_due(false);
      clock_.Advance(1);
    }
    expect_due(true);
  }
}

// Followers of a receipt that the server keeps deferring fill the whole window of 4n rows;
// the intents behind them must still go.
TEST_F(SendingOrderTest, AWindowThatWaitsWholeDoesNotHoldBackTheRest) {
  PutIntent(*raw_, {.key = "R", .kind = "receipt.issued", .order = "o1"});
  defer("R");
  for (int i = 0; i < 8; ++i) {
    PutIntent(*raw_, {.key = fmt::format("a{}", i), .kind = "order.step", .order = "o1"});
  }
  PutIntent(*raw_, {.key = "U1"});
  PutIntent(*raw_, {.key = "U2", .kind = "order.step", .after = "a0"});
  PutIntent(*raw_, {.key = "U3", .kind = "order.step", .order = "o1"});
  PutIntent(*raw_, {.key = "U4"});
  // n = 2 reads windows of 8: the first holds only a0..a7. In the next, U2 and U3 wait too.
  EXPECT_EQ(pending(2), "U1 U4");
  // Nothing is sent while every row waits.
  ASSERT_TRUE(store_->Intents()
                  .SettleIntents(ctx_, {{"U1", "ok", "", "", ""}, {"U4", "ok", "", "", ""}}, "")
                  .Ok());
  EXPECT_EQ(pending(2), "");
}

// The same inside one window: the actions that wait take the batch's places before they are
// dropped, and must not keep the intents behind them back.
TEST_F(SendingOrderTest, ActionsThatWaitDoNotFillTheBatch) {
  PutIntent(*raw_, {.key = "R", .kind = "receipt.issued", .order = "o1"});
  defer("R");
  PutIntent(*raw_, {.key = "a0", .kind = "order.step", .order = "o1"});
  PutIntent(*raw_, {.key = "a1", .kind = "order.step", .order = "o1"});
  PutIntent(*raw_, {.key = "a2", .kind = "order.step", .after = "a1"});
  PutIntent(*raw_, {.key = "U1"});
  PutIntent(*raw_, {.key = "U2"});
  PutIntent(*raw_, {.key = "U3"});
  EXPECT_EQ(pending(2), "U1 U2");
  EXPECT_EQ(pending(50), "U1 U2 U3");
}

// The life of a table: its steps first, the bill at the end. Steps held for receipts recorded
// after them go in full batches, each behind its order's receipt, and the store says more wait
// until the last batch.
TEST_F(SendingOrderTest, StepsRecordedBeforeTheirReceiptsGoInFullBatchesBehindThem) {
  struct Case {
    std::string name;
    std::string bridge;
    int orders;
    int steps;           // per order
    std::string placed;  // the state of each order's "order.place"; "" for orders the server made
  };
  const Case cases[] = {
      {"orders the server made", "bs", 300, 1, ""},
      {"orders placed and sent before", "bd", 300, 1, "done"},
      {"orders placed offline", "bw", 100, 3, "waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> order_of;  // intent key -> its order's tag
    auto put = [&](const std::string& key, const std::string& kind, const std::string& tag) {
      const std::string place = c.bridge + "-place-" + tag;
      if (c.placed.empty()) {
        PutIntent(*raw_, {.key = key, .kind = kind, .order = "o-" + tag, .bridge = c.bridge});
      } else {
        PutIntent(*raw_, {.key = key, .kind = kind, .after = place, .bridge = c.bridge});
      }
      order_of[key] = tag;
    };
    Exec(*raw_, "BEGIN");
    for (int i = 0; i < c.orders; ++i) {
      const std::string tag = std::to_string(i);
      if (!c.placed.empty()) {
        const std::string place = c.bridge + "-place-" + tag;
        PutIntent(*raw_, {.key = place, .bridge = c.bridge, .state = c.placed});
        if (c.placed != "done") order_of[place] = tag;
      }
      for (int j = 0; j < c.steps; ++j) {
        put(fmt::format("{}-step-{}-{}", c.bridge, tag, j), "order.step", tag);
      }
    }
    for (int i = 0; i < c.orders; ++i) {
      put(fmt::format("{}-receipt-{}", c.bridge, i), "receipt.issued", std::to_string(i));
    }
    Exec(*raw_, "COMMIT");
    const std::size_t total = order_of.size();

    std::set<std::string> settled_orders;  // orders whose receipt went
    std::size_t sent = 0;
    for (int batch = 0;; ++batch) {
      ASSERT_LT(batch, 20);
      auto got = store_->Intents().PendingIntents(ctx_, c.bridge, 50);
      ASSERT_TRUE(got.Ok()) << got.Err().Text();
      const std::vector<Intent>& intents = got->intents;
      if (intents.empty()) break;
      const std::string where = fmt::format("batch {}: {}", batch, Keys(intents));
      sent += intents.size();
      // Full batches but for the last, and the word on more says which is the last.
      EXPECT_LE(intents.size(), 50u) << where;
      if (sent < total) {
        EXPECT_GE(intents.size(), 45u) << where;
      }
      EXPECT_EQ(got->more, sent < total) << where;
      std::vector<IntentOutcome> outcomes;
      for (const Intent& x : intents) {
        const std::string& tag = order_of.at(x.key);
        if (x.kind == "receipt.issued") {
          settled_orders.insert(tag);
        } else if (x.kind == "order.step") {
          EXPECT_TRUE(settled_orders.count(tag)) << where << ": " << x.key << " before its receipt";
        }
        outcomes.push_back({x.key, "ok", "", "", ""});
      }
      // The oldest steps go first: the first batch starts with the first order.
      if (batch == 0) {
        EXPECT_EQ(order_of.at(intents.front().key), "0") << where;
      }
      ASSERT_TRUE(store_->Intents().SettleIntents(ctx_, outcomes, "").Ok());
    }
    EXPECT_EQ(sent, total);
  }
}

TEST_F(SendingOrderTest, IntentsInACircleEnd) {
  // Rows only siblings can bring: each names the next in a circle.
  PutIntent(*raw_, {.key = "A", .kind = "order.step", .after = "C"});
  PutIntent(*raw_, {.key = "B", .kind = "order.step", .after = "A"});
  PutIntent(*raw_, {.key = "C", .kind = "order.step", .after = "B"});
  PutIntent(*raw_, {.key = "S", .kind = "order.step", .after = "S"});  // itself
  PutIntent(*raw_, {.key = "X"});
  // None of the circle can go first; the rest goes.
  EXPECT_EQ(pending(50), "X");
}

// Properties of the sending order over randomised batches (fixed seed): a follower never
// before its predecessor, receipts right behind their head, no group split, at most n but
// for a first whole group, nothing that waits is sent, and no batch is empty while an intent
// could go.
TEST_F(SendingOrderTest, PropertiesOverRandomisedBatches) {
  std::mt19937 random(20261215);
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  const std::string orders[] = {"o1", "o2", "o3"};
  for (int round = 0; round < 120; ++round) {
    const std::string bridge = fmt::format("r{}", round);
    const int count = 1 + pick(24);
    std::vector<Intent> batch;
    std::vector<std::string> heads;
    for (int i = 0; i < count; ++i) {
      const std::string key = fmt::format("{}-{}", bridge, i);
      const int kind = heads.empty() ? 0 : pick(5);
      const std::string order = orders[pick(3)] + bridge;
      switch (kind) {
        case 0:
          batch.push_back(NewIntent(key, "order.place", "", "", bridge));
          break;
        case 1:
          batch.push_back(NewIntent(key, "order.step", heads[pick(heads.size())], "", bridge));
          break;
        case 2:
          batch.push_back(NewIntent(key, "receipt.issued", heads[pick(heads.size())], "", bridge));
          break;
        case 3:
          batch.push_back(NewIntent(key, "receipt.issued", "", order, bridge));
          break;
        default:
          batch.push_back(NewIntent(key, "cash.collected", "", order, bridge));
          break;
      }
      if (kind == 0 || kind == 1) heads.push_back(key);
    }
    ASSERT_TRUE(store_->Intents().RecordIntents(ctx_, batch).Ok());
    // Some are being sent, some settled, some deferred.
    std::map<std::string, std::string> state;
    std::vector<std::string> begun, deferred;
    std::vector<IntentOutcome> settled;
    for (const Intent& x : batch) {
      const int fate = pick(6);
      if (fate == 0) {
        begun.push_back(x.key);
        state[x.key] = "sending";
      } else if (fate == 1) {
        settled.push_back({x.key, "ok", "", "", ""});
        state[x.key] = "done";
      } else if (fate == 2) {
        deferred.push_back(x.key);
        state[x.key] = "deferred";
      } else {
        state[x.key] = "waiting";
      }
    }
    ASSERT_TRUE(store_->Intents().BeginSending(ctx_, begun).Ok());
    ASSERT_TRUE(store_->Intents().SettleIntents(ctx_, settled, "").Ok());
    ASSERT_TRUE(store_->Intents().DeferIntents(ctx_, deferred).Ok());
    const std::int64_t n = 1 + pick(6);
    auto got = store_->Intents().PendingIntents(ctx_, bridge, n);
    ASSERT_TRUE(got.Ok()) << got.Err().Text();
    const std::vector<Intent>& sent = got->intents;
    const std::string where = fmt::format("round {} n {}: {}", round, n, Keys(sent));

    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_TRUE(at.emplace(sent[i].key, i).second) << where;
      const std::string& s = state[sent[i].key];
      EXPECT_TRUE(s == "waiting" || s == "sending") << where;
    }
    auto isReceiptOf = [](const Intent& r, const std::string& head) {
      return r.kind == "receipt.issued" && r.after_intent == head;
    };
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const Intent& x = sent[i];
      if (!x.after_intent.empty()) {
        auto head = at.find(x.after_intent);
        if (head != at.end()) {
          EXPECT_LT(head->second, i) << where;
          if (x.kind == "receipt.issued") {
            for (std::size_t j = head->second + 1; j < i; ++j) {
              EXPECT_TRUE(isReceiptOf(sent[j], x.after_intent)) << where;
            }
          }
        } else {
          // Sent without its predecessor only when that one is done.
          EXPECT_EQ(state[x.after_intent], "done") << where << " " << x.key;
        }
      }
      // An action goes only with every receipt of its order that is not done.
      if (x.kind != "receipt.issued") {
        for (const Intent& r : batch) {
          if (r.kind != "receipt.issued" || state[r.key] == "done") continue;
          const bool same_order = (!x.after_intent.empty() && r.after_intent == x.after_intent) ||
                                  (!x.order_id.empty() && r.order_id == x.order_id);
          if (same_order) {
            EXPECT_TRUE(at.count(r.key)) << where << " " << x.key << " " << r.key;
          }
        }
      }
    }
    // A head sent goes with all its receipts that could go, when all were read in one window.
    std::int64_t could_go = 0;
    for (const auto& [key, s] : state) could_go += s == "waiting" || s == "sending";
    for (const Intent& r : batch) {
      if (could_go > 4 * n) break;
      if (r.kind != "receipt.issued" || r.after_intent.empty() || !at.count(r.after_intent)) {
        continue;
      }
      const std::string& s = state[r.key];
      if (s == "waiting" || s == "sending") {
        EXPECT_TRUE(at.count(r.key)) << where << " " << r.key;
      }
    }
    // Nothing is sent only when nothing could go: an intent whose predecessor is done (or
    // that has none) and that waits for no receipt goes in some batch.
    if (sent.empty()) {
      for (const Intent& x : batch) {
        const std::string& s = state[x.key];
        if (s != "waiting" && s != "sending") continue;
        if (!x.after_intent.empty() && state[x.after_intent] != "done") continue;
        bool waits = false;
        for (const Intent& r : batch) {
          if (x.kind == "receipt.issued" || r.kind != "receipt.issued" || state[r.key] == "done") {
            continue;
          }
          waits = waits || (!x.after_intent.empty() && r.after_intent == x.after_intent) ||
                  (!x.order_id.empty() && r.order_id == x.order_id);
        }
        EXPECT_TRUE(waits) << where << " " << x.key << " could go";
      }
    }
    // At most n, unless the batch is its first group whole, or one action with the receipts
    // of its order taken in with it.
    if (static_cast<std::int64_t>(sent.size()) > n) {
      std::size_t actions = 0;
      for (const Intent& x : sent) actions += x.kind != "receipt.issued";
      EXPECT_LE(actions, 1u) << where;
    }
    // When all were read in one window, more wait exactly when an intent that could go was
    // left out.
    if (could_go < 4 * n) {
      std::size_t left = 0;
      for (const auto& [key, s] : state) {
        left += (s == "waiting" || s == "sending") && at.count(key) == 0;
      }
      if (!sent.empty()) {
        EXPECT_EQ(got->more, left > 0) << where;
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::store
