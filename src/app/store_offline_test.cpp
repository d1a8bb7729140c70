/*
 * Runs offlineStatus over a StoreOffline on a store file in a fresh temporary directory. One test
 * fills the print spool and checks that only the ticket figures move; the other closes the store
 * first and checks how the failure is told.
 */
#include "app/store_offline.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/json_writer.h"

namespace quarnel::app {
namespace {

namespace fs = std::filesystem;

class StoreOfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quarnel-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = store::Open(ctx_, (dir_ / "bridge.db").string());
    ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
    store_ = std::move(opened).Value();
  }
  void TearDown() override {
    if (store_) {
      EXPECT_TRUE(store_->Close().Ok());
    }
    fs::remove_all(dir_);
  }
  void Ticket(const std::string& key, const std::string& printer) {
    auto accepted = store_->AcceptLocal(ctx_, key, printer, base::Bytes{0x1b, 0x40});
    ASSERT_TRUE(accepted.Ok()) << accepted.Err().Text();
  }

  base::Context ctx_ = base::Context::Background();
  fs::path dir_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(StoreOfflineTest, TicketsOfTheSpoolAndNothingElseHeld) {
  Ticket("k1", "p1");
  Ticket("k2", "p1");
  Ticket("k3", "gone");
  Ticket("k4", "sib");
  StoreOffline source(*store_);
  std::map<std::string, JsonPart> printers{{"p1", [](base::JsonWriter& w) { w.Raw("{}"); }}};

  // k1 and k2 go to the running printer p1 and k4 to a sibling's, so of the four only k3 is
  // stranded.
  OfflineStatus running = offlineStatus(ctx_, source, "b-1", &printers, {"sib"});
  EXPECT_EQ(running.problem, "");
  EXPECT_EQ(running.ticketsWaiting, 4);
  EXPECT_EQ(running.strandedTickets, 1);
  EXPECT_EQ(running.intentsWaiting, 0);
  EXPECT_EQ(running.numbersLeft, 0);
  EXPECT_EQ(running.numberBlock, "");
  EXPECT_TRUE(base::IsZero(running.documentsAt));
  EXPECT_FALSE(running.receipts.has_value());

  // Switched off, no core: nothing is stranded.
  OfflineStatus off = offlineStatus(ctx_, source, "b-1", nullptr, {});
  EXPECT_EQ(off.ticketsWaiting, 4);
  EXPECT_EQ(off.strandedTickets, 0);
}

TEST_F(StoreOfflineTest, AClosedStoreIsTheProblem) {
  ASSERT_TRUE(store_->Close().Ok());
  StoreOffline source(*store_);
  OfflineStatus o = offlineStatus(ctx_, source, "b-1", nullptr, {});
  // rfind from position 0 can match only at the start: the prefix is fixed, the store's own text
  // follows.
  EXPECT_EQ(o.problem.rfind("the pages' tickets cannot be counted: ", 0), 0u) << o.problem;
  EXPECT_EQ(o.ticketsWaiting, 0);
  // Keeps TearDown from closing the store a second time.
  store_.reset();
}

}  // namespace
}  // namespace quarnel::app
