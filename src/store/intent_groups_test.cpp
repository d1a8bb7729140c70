// Calls of RecordIntents made at the same time, written together in one transaction: each stays
// all or nothing, sees the calls before it and gets its own answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/testing/intents.h"
#include "store/testing/internal/intent_rows.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using base::Context;
using namespace testing;  // the store's test support

class IntentGroupsTest : public StoreTest {
 protected:
  // Holds the store's connection on a thread of its own until `let_go` counts down.
  std::thread hold(std::latch& let_go) {
    std::latch held(1);
    std::thread holder([&] {
      base::Status together = store_->ReadTogether(ctx_, [&] {
        held.count_down();
        let_go.wait();
      });
      EXPECT_TRUE(together.Ok()) << together.Text();
    });
    held.wait();
    return holder;
  }

  // Records `batches` from one thread each while the connection is held, every call waiting
  // before the next one starts, so that they are written together in that order once the
  // connection is let go.
  std::vector<base::Result<Recorded>> recordTogether(
      const std::vector<std::vector<Intent>>& batches) {
    std::vector<std::optional<base::Result<Recorded>>> answers(batches.size());
    std::latch let_go(1);
    std::thread holder = hold(let_go);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      callers.emplace_back(
          [&, i] { answers[i] = store_->Intents().RecordIntents(ctx_, batches[i]); });
      WaitingCalls::Await(store_->Intents(), i + 1);
    }
    let_go.count_down();
    holder.join();
    for (std::thread& caller : callers) caller.join();
    std::vector<base::Result<Recorded>> out;
    for (auto& answer : answers) out.push_back(std::move(*answer));
    return out;
  }

  std::string keysByRev() {
    return QueryText(*raw_,
                     "SELECT group_concat(key || ':' || rev, ' ') FROM "
                     "(SELECT key, rev FROM intent ORDER BY rev)");
  }
};

Intent withPayload(Intent x, std::string_view payload) {
  x.payload = B(payload);
  return x;
}

// The refusal a call's answer carries: the failing intent's index and the error value.
void expectRefused(const base::Result<Recorded>& answer, int index, const base::Error& err) {
  ASSERT_FALSE(answer.Ok());
  const BatchError* batch = base::As<BatchError>(answer.Err());
  ASSERT_NE(batch, nullptr) << answer.Err().Text();
  EXPECT_EQ(batch->index, index);
  EXPECT_TRUE(base::Is(answer.Err(), err)) << answer.Err().Text();
}

TEST_F(IntentGroupsTest, ConcurrentCallsInOneTransactionStayEachAllOrNothing) {
  ASSERT_TRUE(store_->Intents().RecordIntents(ctx_, {NewIntent("held")}).Ok());
  const std::vector<std::vector<Intent>> batches = {
      {NewIntent("a0"), NewIntent("a1", "order.step", "a0")},
      // Refused at its second intent: its first is not kept either.
      {NewIntent("b0"), NewIntent("held", "order.step", "", "o1")},
      // A repeat of an earlier call's intent, and a step after an earlier call's intent.
      {NewIntent("a0"), NewIntent("c0", "order.step", "a1")},
      // The earlier call's key with other content.
      {withPayload(NewIntent("a0"), R"({"n": 2})")},
      // The refused call's intent was never recorded.
      {NewIntent("d0", "order.step", "b0")},
      {NewIntent("e0")},
  };
  const std::vector<base::Result<Recorded>> answers = recordTogether(batches);
  ASSERT_EQ(answers.size(), batches.size());

  ASSERT_TRUE(answers[0].Ok()) << answers[0].Err().Text();
  EXPECT_EQ(*answers[0], (Recorded{{"waiting", "waiting"}, {"a0", "a1"}}));
  expectRefused(answers[1], 1, ErrKeyRecordedOtherwise);
  ASSERT_TRUE(answers[2].Ok()) << answers[2].Err().Text();
  EXPECT_EQ(*answers[2], (Recorded{{"waiting", "waiting"}, {"c0"}}));
  expectRefused(answers[3], 0, ErrKeyRecordedOtherwise);
  expectRefused(answers[4], 0, ErrUnknownAfterIntent);
  ASSERT_TRUE(answers[5].Ok()) << answers[5].Err().Text();
  EXPECT_EQ(*answers[5], (Recorded{{"waiting"}, {"e0"}}));

  // The refused calls took no revision: the others' follow each other in the calls' order.
  EXPECT_EQ(keysByRev(), "held:1 a0:2 a1:3 c0:4 e0:5");
  EXPECT_EQ(QueryInt(*raw_, "SELECT value FROM counter WHERE name = 'intents'"), 5);
}

// A failure that is no call's own refusal fails the transaction and so every call in it.
TEST_F(IntentGroupsTest, ConcurrentCallsFailTogetherWhenTheirTransactionFails) {
  Exec(*raw_,
       "CREATE TRIGGER refuse BEFORE INSERT ON intent WHEN NEW.key = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  const std::vector<base::Result<Recorded>> answers =
      recordTogether({{NewIntent("a0")}, {NewIntent("boom")}, {NewIntent("c0")}});
  for (const base::Result<Recorded>& answer : answers) {
    ASSERT_FALSE(answer.Ok());
    EXPECT_EQ(base::As<BatchError>(answer.Err()), nullptr);
    EXPECT_EQ(answer.Err().Text(), "refused here");
  }
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM intent"), 0);

  // The next call is written on its own again.
  auto after = store_->Intents().RecordIntents(ctx_, {NewIntent("a0")});
  ASSERT_TRUE(after.Ok()) << after.Err().Text();
  EXPECT_EQ(keysByRev(), "a0:1");
}

// A call whose context ends while it waits leaves; the calls around it are written.
TEST_F(IntentGroupsTest, ConcurrentCallCancelledWhileWaitingLeavesTheOthers) {
  std::latch let_go(1);
  std::thread holder = hold(let_go);
  const Context hasty = Context::Background().WithCancel();
  std::optional<base::Result<Recorded>> first, cancelled, last;
  std::thread a([&] { first = store_->Intents().RecordIntents(ctx_, {NewIntent("a0")}); });
  WaitingCalls::Await(store_->Intents(), 1);
  std::thread b([&] { cancelled = store_->Intents().RecordIntents(hasty, {NewIntent("b0")}); });
  WaitingCalls::Await(store_->Intents(), 2);
  std::thread c([&] { last = store_->Intents().RecordIntents(ctx_, {NewIntent("c0")}); });
  WaitingCalls::Await(store_->Intents(), 3);
  hasty.Cancel();
  b.join();
  EXPECT_TRUE(base::Is(cancelled->Err(), base::ErrCanceled)) << cancelled->Err().Text();
  EXPECT_EQ(WaitingCalls::Of(store_->Intents()), 2u);
  let_go.count_down();
  holder.join();
  a.join();
  c.join();
  EXPECT_TRUE(first->Ok()) << first->Err().Text();
  EXPECT_TRUE(last->Ok()) << last->Err().Text();
  EXPECT_EQ(keysByRev(), "a0:1 c0:2");
}

// A thread holding the connection that records (a fault of its own) is answered with the write's
// failure, even while another thread waits to write with the connection it holds.
TEST_F(IntentGroupsTest, ConcurrentWriterDoesNotWaitForAThreadThatHoldsTheConnection) {
  std::optional<base::Result<Recorded>> waiting, inside;
  std::thread writer;
  base::Status together = store_->ReadTogether(ctx_, [&] {
    writer =
        std::thread([&] { waiting = store_->Intents().RecordIntents(ctx_, {NewIntent("a0")}); });
    WaitingCalls::Await(store_->Intents(), 1);
    inside = store_->Intents().RecordIntents(ctx_, {NewIntent("b0")});
  });
  EXPECT_TRUE(together.Ok()) << together.Text();
  writer.join();
  ASSERT_TRUE(inside.has_value());
  EXPECT_FALSE(inside->Ok());
  EXPECT_TRUE(waiting->Ok()) << waiting->Err().Text();
  EXPECT_EQ(keysByRev(), "a0:1");
}

// Many threads at once, each with batches of its own and repeats of its earlier keys: every call
// gets its own states and new keys, and each call's intents take revisions one after the other
// in the order of its list.
TEST_F(IntentGroupsTest, ConcurrentRecordersGetTheirOwnAnswers) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 20;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::vector<std::string>>> written(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCalls; ++c) {
        std::vector<Intent> batch;
        std::vector<std::string> fresh;
        const int size = 1 + (t + c) % 3;
        for (int i = 0; i < size; ++i) {
          fresh.push_back(fmt::format("t{}-{}-{}", t, c, i));
          batch.push_back(NewIntent(fresh.back()));
        }
        // The first key of the call before, recorded already.
        if (c > 0) batch.push_back(NewIntent(fmt::format("t{}-{}-0", t, c - 1)));
        auto answer = store_->Intents().RecordIntents(ctx_, batch);
        ASSERT_TRUE(answer.Ok()) << answer.Err().Text();
        EXPECT_EQ(answer->states, std::vector<IntentState>(batch.size(), "waiting"));
        EXPECT_EQ(answer->new_keys, fresh);
        written[t].push_back(fresh);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::int64_t total = 0;
  for (const auto& calls : written) {
    for (const std::vector<std::string>& keys : calls) {
      total += static_cast<std::int64_t>(keys.size());
      const std::int64_t first =
          QueryInt(*raw_, fmt::format("SELECT rev FROM intent WHERE key = '{}'", keys.front()));
      for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(QueryInt(*raw_, fmt::format("SELECT rev FROM intent WHERE key = '{}'", keys[i])),
                  first + static_cast<std::int64_t>(i))
            << keys[i];
      }
    }
  }
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM intent"), total);
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(DISTINCT rev) FROM intent"), total);
  EXPECT_EQ(QueryInt(*raw_, "SELECT value FROM counter WHERE name = 'intents'"), total);
}

}  // namespace
}  // namespace quarnel::store
