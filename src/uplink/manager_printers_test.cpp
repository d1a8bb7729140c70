#include "uplink/manager_printers.h"

#include <gtest/gtest.h>

#include "printers/store_roles.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/temp_dir.h"

namespace quarnel::uplink {
namespace {

// The callback hears of a list only once the manager drives it.
TEST(ManagerPrintersTest, TellsOfEachListAfterItIsApplied) {
  quarnel::testing::TempDir dir("manager-printers");
  std::shared_ptr<store::Store> db = store::testing::OpenStore(dir.File("bridge.db"));
  ASSERT_NE(db, nullptr);
  printers::Manager manager(std::make_shared<printers::StoreRoles>(db), base::Logger::Discard());

  std::vector<std::size_t> seen;  // the manager's printers at each call
  ManagerPrinters watched(manager, [&] {
    EXPECT_TRUE(manager.Listed());
    seen.push_back(manager.Health().size());
  });
  const base::Context ctx = base::Context::Background();
  printers::Config p1;
  p1.id = "p1";
  p1.transport = "tcp";
  p1.address = "127.0.0.1:9";
  watched.Apply(ctx, {p1});
  watched.Apply(ctx, {});
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 0}));
  manager.Stop();
  (void)db->Close();
}

}  // namespace
}  // namespace quarnel::uplink
