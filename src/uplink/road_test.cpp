// The whole road of the server's print jobs: the fake shop offers jobs, the uplink leases them
// into a real spool, the real printer manager prints them on fake network printers, and the
// next rounds report each result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/escpos/fake_printer.h"
#include "printers/manager.h"
#include "store/testing/store.h"
#include "printers/store_roles.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "uplink/manager_printers.h"
#include "uplink/testing/loop.h"

namespace quarnel::uplink::testing {
namespace {

using quarnel::testing::Eventually;
using ::testing::HasSubstr;

// One printer listens and the other is closed, so a single run covers both results: j1 and j2
// print and are acked, j3 cannot print and is nacked.
TEST(Road, LeasedJobsPrintAndAreReported) {
  UseTestMachineKey();
  quarnel::testing::TempDir dir("uplink-road");
  std::shared_ptr<store::Store> db = store::testing::OpenStore(dir.File("bridge.db"));
  ASSERT_NE(db, nullptr);

  auto started = FakeShop::Start();
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  std::unique_ptr<FakeShop> shop = std::move(*started);
  shop->AcceptDeviceToken(kDeviceToken);

  fakes::FakePrinter printer;
  fakes::FakePrinter gone;
  // The address is read while the printer is still open. Once it is closed nothing listens there,
  // which makes p2 a printer that is configured but cannot be reached.
  const std::string gone_address = gone.Addr();
  gone.Close();
  shop->SetSync(R"({"pollSeconds":30,"printers":[
      {"id":"p1","transport":"tcp","address":")" +
                printer.Addr() + R"(","statusQuery":false},
      {"id":"p2","transport":"tcp","address":")" +
                gone_address + R"(","statusQuery":false}]})");
  // This page is queued for one request to the jobs route. The third argument of each job is the
  // number that comes back as "seq" in the ack bodies checked below.
  shop->FailNext(ShopRoute::kJobs, 1,
                 Page({JobJSON("j1", "p1", 1, "k1", "Zmlyc3Q="),     // first
                       JobJSON("j2", "p1", 2, "k2", "c2Vjb25k"),     // second
                       JobJSON("j3", "p2", 3, "k3", "dGhpcmQ=")}));  // third

  std::unique_ptr<Uplink> link;  // made below, before any printer list reaches the manager
  // The callback reads `link` when a print ends, not when the manager is built, so the pointer may
  // still be null here. The nudge lets the loop report a result early instead of sleeping until
  // its next timed round.
  printers::Manager manager(std::make_shared<printers::StoreRoles>(db), base::Logger::Discard(), {},
                            {.outcome = [&] { link->Nudge(); }});
  ManagerPrinters watched(manager);
  // Both adapters end at the same store: what the uplink accepts into the spool is what the
  // manager finds there to print.
  StoreRoles spool(*db);
  auto api = NewAPI(shop->Origin());
  ASSERT_TRUE(api.Ok());
  link = std::make_unique<Uplink>(
      *api, spool, watched, base::Logger::Discard(),
      Identity{shop->Origin(), kBridgeID, "Front desk", kDeviceToken, Bytes(64, 1)});

  const base::Context run = base::Context::Background().WithCancel();
  std::thread loop([&] { link->Run(run); });
  const bool reported = Eventually(
      [&] { return shop->Count(ShopRoute::kAck) == 2 && shop->Count(ShopRoute::kNack) >= 1; },
      std::chrono::seconds(20));
  // The loop is stopped and joined before the wait's result is asserted. A failed ASSERT returns
  // at once, and destroying a thread that is still joinable would end the whole test program.
  run.Cancel();
  loop.join();
  manager.Stop();
  ASSERT_TRUE(reported);

  const auto bytes = printer.AllReceived();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "firstsecond");
  const auto acks = shop->Requests(ShopRoute::kAck);
  // Ended jobs are reported oldest finish first, so the ack of j1 comes before that of j2.
  EXPECT_EQ(acks.at(0).job_id, "j1");
  EXPECT_EQ(acks.at(0).body, R"({"seq":1})");
  EXPECT_EQ(acks.at(1).body, R"({"seq":2})");
  const auto nack = shop->Requests(ShopRoute::kNack).at(0);
  EXPECT_EQ(nack.job_id, "j3");
  EXPECT_THAT(nack.body, HasSubstr(R"("retryable":true,"uncertain":false)"));
  // A failed print is reported in a round that itself succeeds, so it does not take the link
  // offline. A round cut short by the cancel returns before it sets any state.
  EXPECT_EQ(link->CurrentState().link, kConnected);
}

}  // namespace
}  // namespace quarnel::uplink::testing
