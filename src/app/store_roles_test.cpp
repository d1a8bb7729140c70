/*
 * Checks what offlineStatus reports when StoreRoles reads a store file that runs on a fake clock.
 * The fixture's helpers put in own intents, siblings' copies, tickets and documents, and `read`
 * then runs the whole part for the bridge b-1. The tests go from an empty store to a filled one, a
 * used-up number block, a closed store and one held by a transaction on another thread. Where
 * times are checked, the clock is moved between the writes, so the order of those steps matters.
 */
#include "app/store_roles.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "store/testing/intents.h"
#include "store/testing/store.h"
#include "support/temp_dir.h"

namespace quarnel::app {
namespace {

using quarnel::testing::TempDir;
using store::testing::B;
using store::testing::FakeClock;
using store::testing::NewIntent;

// In milliseconds, the unit the fake clock is advanced by.
constexpr std::int64_t kMinute = 60 * 1000;

class StoreOfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::testing::OpenStore(dir_.File("bridge.db"), clock_);
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close().Ok());
    }
  }

  void ticket(const std::string& key, const std::string& printer) {
    auto accepted = store_->Tickets().AcceptLocal(ctx_, key, printer, base::Bytes{0x1b, 0x40});
    ASSERT_TRUE(accepted.Ok()) << accepted.Err().Text();
  }
  // Own intents, recorded now under `bridge_id`.
  void record(const std::vector<std::string>& keys, const std::string& bridge_id) {
    // The whole list goes in with one call, so its intents are recorded at one reading of the fake
    // clock.
    std::vector<store::Intent> intents;
    for (const std::string& key : keys) {
      intents.push_back(NewIntent(key, "order.place", "", "", bridge_id));
    }
    auto recorded = store_->Intents().RecordIntents(ctx_, intents);
    ASSERT_TRUE(recorded.Ok()) << recorded.Err().Text();
  }
  // A sibling's copy in `state`.
  void copy(const std::string& key, const std::string& state) {
    store::Intent x = NewIntent(key, "order.place", "", "", "sib");
    x.origin = "sib";
    x.state = state;
    auto copied = store_->Copies().TakeCopies(ctx_, "b-1", {x});
    ASSERT_TRUE(copied.Ok()) << copied.Err().Text();
  }
  // Documents taken now with a block of order numbers from `first` to `last`.
  void documents(std::int64_t first, std::int64_t last) {
    // The block's ends are both included and its last field starts at `first`, so nothing is given
    // out yet: 1 to 10 leaves ten numbers.
    store::Documents taken{
        "c1", "", {{"menu", B("[1]")}}, store::NumberBlock{"nb-7", "A", first, last, first}};
    auto changed = store_->Documents().TakeDocuments(ctx_, taken);
    ASSERT_TRUE(changed.Ok()) << changed.Err().Text();
  }
  // A null `printers` stands for a bridge with no core running. The fake clock is passed on so
  // that ages are measured on the same clock the store writes by.
  OfflineStatus read(const std::map<std::string, JsonPart>* printers,
                     const std::vector<std::string>& sibling_printers = {}) {
    StoreRoles source(*store_);
    return offlineStatus(ctx_, source, "b-1", printers, sibling_printers, clock_.Fn());
  }

  // The receipts' part as the document writes it.
  static std::string receipts(const OfflineStatus& o) {
    // Not JSON, so a missing part cannot be mistaken for an empty one.
    if (!o.receipts) return "<none>";
    base::JsonWriter w;
    (*o.receipts)(w);
    return w.Take();
  }

  // Declared before the store and so destroyed after it, as is the clock.
  TempDir dir_;
  FakeClock clock_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<store::Store> store_;
};

TEST_F(StoreOfflineTest, NothingHeld) {
  OfflineStatus o = read(nullptr);
  EXPECT_EQ(o.problem, "");
  EXPECT_EQ(o.intents_waiting, 0);
  EXPECT_EQ(o.stranded_intents, 0);
  EXPECT_TRUE(base::IsZero(o.stranded_since));
  EXPECT_EQ(o.tickets_waiting, 0);
  EXPECT_EQ(o.copies_waiting, 0);
  EXPECT_TRUE(base::IsZero(o.documents_at));
  EXPECT_EQ(o.numbers_left, 0);
  EXPECT_EQ(o.number_block, "");
  EXPECT_EQ(receipts(o), R"({"on":false,"numbersLeft":0,"waiting":0})");
}

TEST_F(StoreOfflineTest, EverythingHeld) {
  // Read before the clock moves, so it is the time of the two b-0 intents. stranded_since has to
  // give this and not the time of the b-1 intents a minute later.
  const base::WallTime first_pairing = clock_.Fn()();
  record({"old-1", "old-2"}, "b-0");  // under an earlier pairing
  clock_.Advance(kMinute);
  record({"own-1", "own-2", "own-3"}, "b-1");
  ASSERT_TRUE(store_->Intents().BeginSending(ctx_, {"own-2"}).Ok());  // sending still waits
  // Of the three b-1 intents only own-3 is settled, which leaves own-1 and own-2 waiting.
  ASSERT_TRUE(
      store_->Intents().SettleIntents(ctx_, {{"own-3", "applied", "", "o3", "A-0001"}}, "").Ok());
  // Waiting and sending copies count, the done one does not: two of three.
  copy("c-1", "waiting");
  copy("c-2", "sending");
  copy("c-3", "done");
  ticket("k1", "p1");
  ticket("k2", "p1");
  ticket("k3", "gone");
  ticket("k4", "sib-printer");
  const base::WallTime documents_at = clock_.Fn()();
  documents(1, 10);
  // Three numbers given from a block of ten leave seven.
  for (const char* key : {"n1", "n2", "n3"})
    ASSERT_TRUE(store_->Numbers().GiveNumber(ctx_, key).Ok());
  // 90,999 ms after the documents were taken. The age is cut to whole seconds, so 90 is expected;
  // rounding would give 91.
  clock_.Advance(90 * 1000 + 999);

  std::map<std::string, JsonPart> printers{{"p1", [](base::JsonWriter& w) { w.Raw("{}"); }}};
  // p1 is running and sib-printer belongs to a sibling, so only k3, for the printer "gone", is
  // stranded.
  OfflineStatus running = read(&printers, {"sib-printer"});
  EXPECT_EQ(running.problem, "");
  EXPECT_EQ(running.intents_waiting, 2);
  EXPECT_EQ(running.stranded_intents, 2);
  EXPECT_EQ(running.stranded_since, first_pairing);
  EXPECT_EQ(running.tickets_waiting, 4);
  EXPECT_EQ(running.stranded_tickets, 1);
  EXPECT_EQ(running.copies_waiting, 2);
  EXPECT_EQ(running.documents_at, documents_at);
  EXPECT_EQ(running.documents_age_seconds, 90);
  EXPECT_EQ(running.numbers_left, 7);
  EXPECT_EQ(running.number_block, "nb-7");
  EXPECT_EQ(receipts(running), R"({"on":false,"numbersLeft":0,"waiting":0})");

  // Switched off, no core: no ticket is stranded.
  OfflineStatus off = read(nullptr);
  EXPECT_EQ(off.tickets_waiting, 4);
  EXPECT_EQ(off.stranded_tickets, 0);
}

TEST_F(StoreOfflineTest, AUsedUpBlockLeavesNoNumbersButIsNamed) {
  documents(1, 2);
  // Two keys use up the block of 1 to 2. The block is still held, so its name stays while the
  // count falls to zero.
  for (const char* key : {"n1", "n2"}) ASSERT_TRUE(store_->Numbers().GiveNumber(ctx_, key).Ok());
  OfflineStatus o = read(nullptr);
  EXPECT_EQ(o.numbers_left, 0);
  EXPECT_EQ(o.number_block, "nb-7");
}

TEST_F(StoreOfflineTest, AClosedStoreIsTheProblem) {
  record({"own-1"}, "b-1");
  ASSERT_TRUE(store_->Close().Ok());
  OfflineStatus o = read(nullptr);
  // The intents' count is the first read to fail, so the problem is told in its words, and the
  // intent recorded above is not counted.
  EXPECT_EQ(o.problem, "the offline actions cannot be counted: the store is closed");
  EXPECT_EQ(o.intents_waiting, 0);
  store_.reset();
}

// An operation that holds the store's one connection (here a receipt's builder, which runs
// inside the store's transaction) keeps every read waiting until the deadline.
TEST_F(StoreOfflineTest, AStoreHeldByATransactionEndsThePartAtTheDeadline) {
  record({"own-1"}, "b-1");
  auto taken = store_->Fiscal().TakeFiscal(
      ctx_, store::FiscalTerms{B(R"({"series":"A"})"), B("sealed"),
                               store::FiscalBlock{"fb-1", "retail", "A", 1, 9, 1, false}, "b-1"});
  ASSERT_TRUE(taken.Ok()) << taken.Err().Text();
  // `holding` tells the test that the builder has been entered, and `release` lets it go on.
  // Together they fix the order of the two threads without sleeps.
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread issuer([&] {
    auto issued = store_->Fiscal().IssueReceipt(
        ctx_,
        [&](const store::ReceiptSlot&) -> base::Result<store::BuiltReceipt> {
          // Called from inside the transaction, so the status read below cannot start before the
          // connection is taken.
          holding.set_value();
          released.wait();
          return store::BuiltReceipt{B("receipt"), base::FromUnixMillis(1)};
        },
        "r1", "o1", "", "b-1", "staff", "dev");
    EXPECT_TRUE(issued.Ok()) << issued.Err().Text();
  });
  holding.get_future().wait();

  StoreRoles source(*store_);
  // The builder stays blocked past these 50 ms, so the read has to end by its deadline and not by
  // getting the connection.
  OfflineStatus o =
      offlineStatus(ctx_.WithTimeout(std::chrono::milliseconds(50)), source, "b-1", nullptr, {});
  // Let go only once the read has returned. The join comes before the checks because the thread
  // uses this function's locals by reference.
  release.set_value();
  issuer.join();
  EXPECT_EQ(o.problem,
            "the offline actions cannot be counted: " + base::ErrDeadlineExceeded.Text());
  EXPECT_EQ(o.intents_waiting, 0);
  EXPECT_FALSE(o.receipts.has_value());
}

}  // namespace
}  // namespace quarnel::app
