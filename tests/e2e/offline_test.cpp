// A running bridge and the internet out of reach: offline actions recorded on this PC reach the
// server once it answers again, each settled once, also when the bridge is killed in the middle
// of a batch; and a bridge started without the server prints on the printers of its last sync.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "e2e/road.h"
#include "fakes/escpos/fake_printer.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/eventually.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakeShop;
using fakes::ShopAnswer;
using fakes::ShopRequest;
using fakes::ShopRoute;
using quarnel::testing::Eventually;


base::Bytes B(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

int settled(const Bridge& bridge) {
  return std::atoi(
      bridge.Scalar("SELECT COUNT(*) FROM intent WHERE state = 'done' AND outcome = 'applied'")
          .c_str());
}

// Opens the bridge's store in this process, while no bridge runs, and hands it to `use`.
template <typename Use>
void withStore(const Bridge& bridge, Use use) {
  const std::unique_ptr<store::Store> store =
      store::testing::OpenStore(bridge.DataDir() + "/bridge.db");
  ASSERT_NE(store, nullptr);
  use(*store);
  ASSERT_TRUE(store->Close().Ok());
}

// `n` offline orders recorded through the store, as the pages would have while the server was
// out of reach.
void recordOrders(const Bridge& bridge, int n) {
  withStore(bridge, [n](store::Store& s) {
    std::vector<store::Intent> intents;
    for (int i = 0; i < n; ++i) {
      store::Intent x;
      x.key = "order-" + std::to_string(i);
      x.kind = "order.place";
      x.bridge_id = kBridgeID;
      x.staff_user_id = "staff-1";
      x.payload = B(R"({"table":)" + std::to_string(i) + R"(,"items":[{"sku":"espresso"}]})");
      intents.push_back(std::move(x));
    }
    auto recorded = s.Intents().RecordIntents(base::Context::Background(), intents);
    ASSERT_TRUE(recorded.Ok()) << recorded.Err().Text();
  });
}

// `tables` tables' lives recorded through the store: each table's order placed, three steps
// on it and its bill (a receipt after the order), the bill right after its table's steps or,
// with `bills_last`, all bills after all steps.
void recordTables(const Bridge& bridge, int tables, bool bills_last) {
  withStore(bridge, [&](store::Store& s) {
    auto intent = [](std::string key, std::string kind, std::string after) {
      store::Intent x;
      x.key = std::move(key);
      x.kind = std::move(kind);
      x.after_intent = std::move(after);
      x.bridge_id = kBridgeID;
      x.staff_user_id = "staff-1";
      x.payload = B(R"({"items":[{"sku":"espresso"}]})");
      return x;
    };
    std::vector<store::Intent> steps;
    std::vector<store::Intent> bills;
    for (int i = 0; i < tables; ++i) {
      const std::string place = "table-" + std::to_string(i);
      steps.push_back(intent(place, "order.place", ""));
      for (int j = 0; j < 3; ++j) {
        steps.push_back(intent(place + "-step-" + std::to_string(j), "order.step", place));
      }
      std::vector<store::Intent>& bill_into = bills_last ? bills : steps;
      bill_into.push_back(intent(place + "-bill", "receipt.issued", place));
    }
    steps.insert(steps.end(), bills.begin(), bills.end());
    // In batches of 50, as the pages record them.
    for (std::size_t at = 0; at < steps.size(); at += 50) {
      const std::vector<store::Intent> batch(
          steps.begin() + static_cast<std::ptrdiff_t>(at),
          steps.begin() + static_cast<std::ptrdiff_t>(std::min(at + 50, steps.size())));
      auto recorded = s.Intents().RecordIntents(base::Context::Background(), batch);
      ASSERT_TRUE(recorded.Ok()) << recorded.Err().Text();
    }
  });
}

class OfflineTest : public ::testing::Test {
 protected:
  void pair(const std::string& origin) {
    const Ran paired = bridge_.Pair(origin);
    ASSERT_EQ(paired.code, 0) << paired.err;
  }
  Bridge bridge_;
};

TEST_F(OfflineTest, IntentsRecordedWhileTheServerIsDownAreReplayedInBatchesOnceItIsBack) {
  auto first = FakeShop::Start();
  ASSERT_TRUE(first.Ok());
  pair((*first)->Origin());
  const int port = (*first)->Port();
  const std::string device = (*first)->DeviceTokens().at(0);
  (*first)->Close();  // the internet is away
  recordOrders(bridge_, 120);

  auto run = bridge_.Run();
  ASSERT_TRUE(run->WaitForErr("could not finish a round with the API")) << run->Err();
  EXPECT_EQ(settled(bridge_), 0);

  auto back = FakeShop::Start(port);
  ASSERT_TRUE(back.Ok()) << back.Err().Text();
  FakeShop& shop = **back;
  shop.AcceptDeviceToken(device);
  ASSERT_TRUE(Eventually([&] { return settled(bridge_) == 120; }, 40s, 50ms)) << run->Err();

  std::vector<std::size_t> sizes;
  for (const auto& batch : shop.IntentBatches()) sizes.push_back(batch.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  const auto ledger = shop.Ledger();
  EXPECT_EQ(ledger.size(), 120u);
  for (const auto& [key, entry] : ledger) EXPECT_EQ(entry.seen, 1) << key;
  EXPECT_EQ(bridge_.Scalar("SELECT result_order_id FROM intent WHERE key = 'order-0'"), "order-1");
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
}

TEST_F(OfflineTest, ABridgeKilledInTheMiddleOfABatchSendsItAgainAndNothingIsSettledTwice) {
  Shop shop;
  FakeShop& fake = shop.Fake();
  pair(shop.Origin());
  recordOrders(bridge_, 120);

  // The server takes the first batch, and its answer never reaches the bridge.
  std::atomic<int> batches{0};
  fake.Handle(ShopRoute::kIntents, [&](const ShopRequest& r) {
    ShopAnswer answer = fake.BuiltIn(r);
    if (++batches == 1) answer.delay = 60s;
    return answer;
  });
  auto run = bridge_.Run();
  ASSERT_TRUE(Eventually([&] { return batches.load() >= 1; }, 20s)) << run->Err();
  run->Signal(SIGKILL);
  run->Wait();
  EXPECT_EQ(bridge_.Scalar("SELECT COUNT(*) FROM intent WHERE state = 'sending'"), "50");
  EXPECT_EQ(settled(bridge_), 0);

  auto again = bridge_.Run();
  ASSERT_TRUE(Eventually([&] { return settled(bridge_) == 120; }, 40s, 50ms)) << again->Err();
  EXPECT_TRUE(again->WaitForErr(
      "offline actions were being sent when the bridge last stopped; they are sent again"))
      << again->Err();

  const auto ledger = fake.Ledger();
  ASSERT_EQ(ledger.size(), 120u);
  int duplicates = 0;
  for (const auto& [key, entry] : ledger) {
    EXPECT_EQ(entry.outcome, "applied") << key;
    EXPECT_LE(entry.seen, 2) << key;
    duplicates += entry.duplicates;
  }
  EXPECT_EQ(duplicates, 50);
  // Each order kept what the server made of it the first time.
  std::map<std::string, int> orders;
  for (int i = 0; i < 120; ++i) {
    const std::string key = "order-" + std::to_string(i);
    const std::string order =
        bridge_.Scalar("SELECT result_order_id FROM intent WHERE key = '" + key + "'");
    EXPECT_EQ(order, ledger.at(key).order_id) << key;
    ++orders[order];
  }
  EXPECT_EQ(orders.size(), 120u);
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(), 0);
}

// 250 tables' lives, 1,250 intents, reach the server in the rounds that follow each other at
// once, before the bridge's next poll, wherever their bills were recorded; each bill goes ahead
// of the steps of its table that were not sent before it.
TEST(OfflineTablesTest, TablesReachTheServerBeforeTheNextPollWhereverTheirBillsWereRecorded) {
  constexpr int kTables = 250;
  for (const bool bills_last : {false, true}) {
    SCOPED_TRACE(bills_last ? "all bills after all steps" : "each bill after its table's steps");
    Shop shop;  // its sync asks for a poll every 30 seconds
    FakeShop& fake = shop.Fake();
    Bridge bridge;
    const Ran paired = bridge.Pair(shop.Origin());
    ASSERT_EQ(paired.code, 0) << paired.err;
    recordTables(bridge, kTables, bills_last);

    auto run = bridge.Run();
    ASSERT_TRUE(Eventually(
        [&] { return settled(bridge) == 5 * kTables || fake.Count(ShopRoute::kSync) > 1; }, 120s,
        50ms))
        << run->Err();
    EXPECT_EQ(settled(bridge), 5 * kTables);
    EXPECT_EQ(fake.Count(ShopRoute::kSync), 1u) << "the intents waited for the next poll";

    // Each key came once; each bill before its table's steps, unless they had gone already.
    const auto ledger = fake.Ledger();
    EXPECT_EQ(ledger.size(), 5u * kTables);
    for (const auto& [key, entry] : ledger) EXPECT_EQ(entry.seen, 1) << key;
    std::map<std::string, std::size_t> sent_at;  // key -> its place among all intents sent
    for (const auto& batch : fake.IntentBatches()) {
      for (const std::string& key : batch) sent_at.emplace(key, sent_at.size());
    }
    for (int i = 0; i < kTables; ++i) {
      const std::string place = "table-" + std::to_string(i);
      ASSERT_TRUE(sent_at.count(place + "-bill")) << place;
      const std::size_t bill = sent_at.at(place + "-bill");
      EXPECT_LT(sent_at.at(place), bill) << place;
      for (int j = 0; j < 3; ++j) {
        EXPECT_LT(bill, sent_at.at(place + "-step-" + std::to_string(j))) << place;
      }
    }
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0);
  }
}

TEST_F(OfflineTest, ABridgeRestartedWithoutTheServerPrintsOnThePrintersOfItsLastSync) {
  fakes::FakePrinter printer;
  Shop shop;
  shop.SetPrinters({{"p1", printer.Addr()}});
  pair(shop.Origin());
  {
    auto run = bridge_.Run();
    ASSERT_TRUE(Eventually(
        [&] {
          return bridge_.Scalar("SELECT value FROM setting WHERE name = 'printers.list'") != "";
        },
        20s, 50ms))
        << run->Err();
    run->Signal(SIGTERM);
    ASSERT_EQ(run->Wait(), 0);
  }
  shop.Fake().Close();  // the server is out of reach from now on

  const base::Bytes ticket = B("\x1b@printed while the internet was away\n");
  withStore(bridge_, [&](store::Store& s) {
    auto accepted = s.Spool().Accept(base::Context::Background(),
                                     {"key-offline", "p1", "j-offline", 1, ticket});
    ASSERT_TRUE(accepted.Ok()) << accepted.Err().Text();
  });
  auto run = bridge_.Run();
  ASSERT_TRUE(run->WaitForErr("the printers of the last sync are driven until the server answers"))
      << run->Err();
  ASSERT_TRUE(Eventually(
      [&] {
        for (std::size_t i = 0; i < printer.Connections(); ++i) {
          if (printer.Received(i) == ticket) return true;
        }
        return false;
      },
      20s, 20ms))
      << run->Err();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
}

}  // namespace
}  // namespace quarnel::e2e
