// Helpers for the bridge program's tests: log lines kept in memory, a machine key of the test
// program's own, a data directory in a temporary folder, the fake shop server to pair with, and
// the pages' side of `pages/testing/pages.h`, on loopback ports the system chooses with its root
// trusted in a folder of the test's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/pairing.h"
#include "base/logger.h"
#include "fakes/shop/fake_shop.h"
#include "pages/testing/pages.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "uplink/testing/uplink.h"

namespace quarnel::app::testing {

using quarnel::testing::LogLines;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uplink::testing::UseTestMachineKey();
    auto shop = fakes::FakeShop::Start();
    ASSERT_TRUE(shop.Ok()) << shop.Err().Text();
    shop_ = std::move(shop).Value();
  }

  std::string DataDir() const { return dir_.File("data"); }
  // Pairs the data directory with the fake shop, as the command `pair` does.
  void Pair() {
    PairResult paired = PairWith(ctx_, DataDir(), shop_->Origin(), "ABCD-EFGH-JKLM", false);
    ASSERT_TRUE(paired.identity.Ok()) << paired.identity.Err().Text();
  }
  base::Logger Log() const { return quarnel::testing::LoggerTo(lines_); }
  pages::PagesPlatform Pages() const { return pages::testing::LoopbackPages(dir_.File("trust")); }

  base::Context ctx_ = base::Context::Background();
  quarnel::testing::TempDir dir_{"app-test"};
  std::unique_ptr<fakes::FakeShop> shop_;
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
};

}  // namespace quarnel::app::testing
