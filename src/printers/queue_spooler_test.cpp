// A print queue over the spooler-queue transport: what the spooler says with its error stays in
// the printer's health.
#include <gtest/gtest.h>

#include <thread>

#include "printers/queue.h"
#include "printers/spooler.h"
#include "printers/store_roles.h"
#include "printers/testing/fake_spooler.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quarnel::printers {
namespace {

using namespace std::chrono_literals;

TEST(QueueOverSpoolerTest, APausedQueueIsUnreachableAndKeepsItsPaperAndCover) {
  quarnel::testing::TempDir dir("queue-spooler-test");
  std::shared_ptr<store::Store> db = store::testing::OpenStore(dir.File("bridge.db"));
  ASSERT_NE(db, nullptr);
  std::shared_ptr<Spool> spool = std::make_shared<printers::StoreRoles>(db);

  fake::Queue paused;
  paused.name = "Receipts";
  // Paused should make the printer unreachable, while the other two flags should survive as its
  // status.
  paused.printer.status =
      winspool::kPrinterPaused | winspool::kPrinterPaperOut | winspool::kPrinterDoorOpen;
  auto transport = std::make_shared<Spooler>(
      "Receipts", std::make_shared<fake::PrintSpooler>(std::vector<fake::Queue>{paused}));
  // Default options leave `quiet` off, so Run asks for the status before its first pass.
  auto queue = std::make_shared<Queue>("p1", transport, spool, base::Logger::Discard());

  base::Context ctx = base::Context::Background().WithCancel();
  std::jthread runner([&] { queue->Run(ctx); });
  // The stamp stays zero until a check has finished. No entry was put in the spool, so no send can
  // set it instead.
  EXPECT_TRUE(
      quarnel::testing::Eventually([&] { return !base::IsZero(queue->Health().checked_at); }));
  // The cancel has to come first: assigning an empty jthread joins the old one, and Run returns
  // only once its context is cancelled.
  ctx.Cancel();
  runner = {};

  const Health h = queue->Health();
  EXPECT_EQ(h.reach, kUnreachable);
  EXPECT_EQ(h.status, (printers::Status{kPaperOut, kCoverOpen}));
  // Closed after the join, when the queue's thread can no longer use the store.
  ASSERT_TRUE(db->Close().Ok());
}

}  // namespace
}  // namespace quarnel::printers
