// The block of order numbers, handing numbers out, and the siblings' copies of numbers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "store/store.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using base::Context;
using namespace testing;  // the store's test support

class NumbersTest : public testing::StoreTest {
 protected:
  void adopt(const NumberBlock& block) {
    auto taken = store_->Documents().TakeDocuments(ctx_, {"", "", {}, block});
    ASSERT_TRUE(taken.Ok()) << taken.Err().Text();
  }
  std::string give(std::string_view key) {
    auto number = store_->Numbers().GiveNumber(ctx_, key);
    EXPECT_TRUE(number.Ok()) << number.Err().Text();
    return number.Ok() ? *number : "";
  }
  std::int64_t next() { return *store_->Numbers().NextNumber(ctx_); }
};

TEST(FormatNumberTest, PadsToFourDigitsAndNeverCuts) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {7, "A-0007"}, {123, "A-0123"}, {9999, "A-9999"}, {10000, "A-10000"}, {12345, "A-12345"}};
  for (const auto& [number, text] : cases) EXPECT_EQ(FormatNumber("A", number), text);
}

TEST(NumberBlockTest, LeftIsZeroOnceUsedUp) {
  EXPECT_EQ((NumberBlock{"b", "A", 1, 3, 1}).Left(), 3);
  EXPECT_EQ((NumberBlock{"b", "A", 1, 3, 4}).Left(), 0);
  EXPECT_EQ((NumberBlock{"b", "A", 1, 3, 9}).Left(), 0);
}

TEST_F(NumbersTest, AdoptingABlockNeverHandsANumberOutTwice) {
  struct Step {
    NumberBlock offered;
    std::int64_t next;  // the held next number afterwards
  };
  const Step steps[] = {
      {{"b1", "A", 10, 20, 3}, 10},   // a new block starts at its first number at least
      {{"b1", "A", 10, 20, 15}, 15},  // the server moves it forward
      {{"b1", "B", 10, 30, 12}, 15},  // the same block repeated lower: the next number stays
      {{"b2", "C", 50, 60, 40}, 50},  // another block starts where the server says
      {{"b3", "C", 50, 60, 55}, 55},
  };
  for (const Step& step : steps) {
    adopt(step.offered);
    auto held = store_->Numbers().Block(ctx_);
    ASSERT_TRUE(held.Ok() && held->has_value());
    NumberBlock want = step.offered;
    want.next_number = step.next;
    EXPECT_EQ(**held, want);
  }
}

TEST_F(NumbersTest, GivesEachKeyOneNumber) {
  adopt({"b1", "T", 9999, 10001, 1});
  EXPECT_EQ(give("k1"), "T-9999");
  EXPECT_EQ(give("k1"), "T-9999");
  EXPECT_EQ(next(), 10000);
  EXPECT_EQ(give("k2"), "T-10000");
  EXPECT_EQ(QueryText(*raw_,
                      "SELECT block_id || '|' || origin || '|' || rev || '|' || given_at "
                      "FROM number_given WHERE key = 'k2'"),
            fmt::format("b1||2|{}", clock_.Millis()));

  auto empty = store_->Numbers().GiveNumber(ctx_, "");
  ASSERT_FALSE(empty.Ok());
  EXPECT_EQ(empty.Err().Text(), "a number is asked for with a key");
}

TEST_F(NumbersTest, WithoutABlockOrUsedUp) {
  EXPECT_EQ(next(), 0);
  auto none = store_->Numbers().GiveNumber(ctx_, "k1");
  ASSERT_FALSE(none.Ok());
  EXPECT_TRUE(Is(none.Err(), ErrNoNumberBlock));

  adopt({"b1", "A", 1, 1, 1});
  EXPECT_EQ(give("k1"), "A-0001");
  auto used_up = store_->Numbers().GiveNumber(ctx_, "k2");
  ASSERT_FALSE(used_up.Ok());
  EXPECT_TRUE(Is(used_up.Err(), ErrNumberBlockUsedUp));
  EXPECT_EQ((*store_->Numbers().Block(ctx_))->Left(), 0);
  // A key numbered before still gets its number.
  EXPECT_EQ(give("k1"), "A-0001");
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM number_given"), 1);
}

TEST_F(NumbersTest, ASiblingsCopyAnswersItsKey) {
  adopt({"b1", "A", 1, 9, 1});
  auto added = store_->Numbers().TakeNumberCopies(
      ctx_, "me",
      {{"k1", "S-0004", "sb", "sib"},
       {"k2", "S-0005", "sb", ""},         // no origin
       {"k3", "M-0001", "mb", "me"},       // this bridge's own
       {"", "S-0006", "sb", "sib"},        // no key
       {"k4", "", "sb", "sib"},            // no number
       {"k1", "S-0009", "sb", "other"}});  // the key is held already
  ASSERT_TRUE(added.Ok()) << added.Err().Text();
  EXPECT_EQ(*added, 1);
  EXPECT_EQ(give("k1"), "S-0004");
  EXPECT_EQ(next(), 1);
  EXPECT_EQ(give("own"), "A-0001");
  // A copy never replaces a number held, the own one included.
  EXPECT_EQ(*store_->Numbers().TakeNumberCopies(ctx_, "me", {{"own", "S-0001", "sb", "sib"}}), 0);
  EXPECT_EQ(give("own"), "A-0001");
}

TEST_F(NumbersTest, PeerFeedPagesByRevision) {
  adopt({"b1", "A", 1, 99, 1});
  give("own1");  // rev 1
  ASSERT_TRUE(store_->Numbers()
                  .TakeNumberCopies(ctx_, "me",
                                    {{"c1", "B-0001", "bb", "bob"},     // 2
                                     {"c2", "C-0001", "cb", "carol"}})  // 3
                  .Ok());
  give("own2");  // rev 4

  auto keys = [](const NumbersPage& page) {
    std::string out;
    for (const NumberCopy& c : page.numbers) out += c.key + "@" + c.origin + " ";
    return out;
  };
  // Carol asks: her own copies never come back to her; an origin not listed is left out.
  auto page = store_->Numbers().PeerNumbers(ctx_, "me", "carol", {"bob", "carol"}, 0, 200);
  ASSERT_TRUE(page.Ok());
  EXPECT_EQ(keys(*page), "own1@me c1@bob own2@me ");
  EXPECT_EQ(page->next, 4);
  EXPECT_FALSE(page->more);
  EXPECT_EQ(keys(*store_->Numbers().PeerNumbers(ctx_, "me", "carol", {}, 0, 200)),
            "own1@me own2@me ");

  // Exactly n rows: all of them and the counter; n + 1: n, more, and the n-th's revision.
  page = store_->Numbers().PeerNumbers(ctx_, "me", "dave", {"bob", "carol"}, 1, 3);
  EXPECT_EQ(keys(*page), "c1@bob c2@carol own2@me ");
  EXPECT_EQ(page->next, 4);
  EXPECT_FALSE(page->more);
  page = store_->Numbers().PeerNumbers(ctx_, "me", "dave", {"bob", "carol"}, 0, 3);
  EXPECT_EQ(keys(*page), "own1@me c1@bob c2@carol ");
  EXPECT_EQ(page->next, 3);
  EXPECT_TRUE(page->more);
  // A cursor past the counter starts over.
  EXPECT_EQ(store_->Numbers().PeerNumbers(ctx_, "me", "dave", {}, 50, 200)->numbers.size(), 2u);
}

// Many threads ask at once, some for the same keys: one number per key, every number once,
// and no number skipped.
TEST_F(NumbersTest, ConcurrentKeysGetUniqueNumbersWithoutGaps) {
  constexpr int kThreads = 8;
  constexpr int kOwnKeys = 12;
  constexpr int kSharedKeys = 6;
  adopt({"b1", "A", 1, 1000, 1});
  std::mutex mu;
  std::map<std::string, std::set<std::string>> answers;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwnKeys + kSharedKeys; ++i) {
        const std::string key = i < kOwnKeys ? fmt::format("t{}-{}", t, i)
                                             : fmt::format("shared-{}", (i + t) % kSharedKeys);
        auto number = store_->Numbers().GiveNumber(ctx_, key);
        ASSERT_TRUE(number.Ok()) << number.Err().Text();
        std::lock_guard lock(mu);
        answers[key].insert(*number);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  constexpr int kKeys = kThreads * kOwnKeys + kSharedKeys;
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kKeys));
  std::set<std::string> numbers;
  for (const auto& [key, got] : answers) {
    EXPECT_EQ(got.size(), 1u) << key;
    numbers.insert(*got.begin());
  }
  std::set<std::string> expected;
  for (int n = 1; n <= kKeys; ++n) expected.insert(FormatNumber("A", n));
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(next(), kKeys + 1);
}

}  // namespace
}  // namespace quarnel::store
