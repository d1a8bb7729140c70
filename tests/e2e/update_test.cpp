// The update road with real processes: the launcher (`quarnel launch`, built with the tests'
// update key) runs the installed bridge, paired with the fake shop; the shop's heartbeat
// answer offers a new version, which the bridge downloads from loopback, checks for size and
// SHA-256, and stops for with 75. The launcher tries the new version, gives up one that does
// not answer healthy and runs the installed bridge again, and makes one that does the current
// one.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "e2e/process.h"
#include "e2e/road.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "update/state.h"
#include "update/testing/update.h"

namespace quarnel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::testing::ReadFile;
using update::testing::Offer;
using update::testing::Sha256Hex;
using update::testing::SignedOffer;

void offerIn(fakes::FakeShop& shop, const SignedOffer& offer) {
  shop.OfferUpdate(base::Base64Encode(offer.manifest, base::Base64::kStd),
                   base::Base64Encode(offer.signature, base::Base64::kStd));
}

TEST(UpdateRoadTest, HeartbeatOfferIsStagedTriedGivenUpAndTaken) {
  // 0.7.0 ends at once, during its trial; 0.6.0 answers healthy. Made before the shop, whose
  // answers use them until it closes.
  update::testing::FileServer files;
  const std::string broken = "#!/bin/sh\nexit 3\n";
  const std::string newer = ReadFile(QUARNEL_NEWER_BRIDGE);
  ASSERT_FALSE(newer.empty());
  files.Put("/0.7.0", broken);
  files.Put("/0.6.0", newer);
  const SignedOffer first = Offer("0.7.0", files.Url("/0.7.0"), Sha256Hex(broken), broken.size());
  const SignedOffer second = Offer("0.6.0", files.Url("/0.6.0"), Sha256Hex(newer), newer.size());

  Shop shop;
  Bridge bridge;
  ASSERT_EQ(bridge.Pair(shop.Origin()).code, 0);
  const fs::path data = bridge.DataDir();
  // The shop offers 0.7.0 until the launcher has given it up, then 0.6.0: the installed bridge
  // that runs again beats at once and finds the second offer.
  shop.Fake().Handle(
      fakes::ShopRoute::kHeartbeat, [&shop, &first, &second, data](const fakes::ShopRequest& r) {
        const auto state = update::LoadState(data.string());
        offerIn(shop.Fake(), state.Ok() && state->HasFailed("0.7.0") ? second : first);
        return shop.Fake().BuiltIn(r);
      });

  Process launcher(
      {QUARNEL_TEST_KEY_BIN, "launch", "--data-dir", data.string(), "--control", bridge.Control()},
      bridge.Environment());
  ASSERT_TRUE(launcher.WaitForErr("a new version is downloaded and verified", 2, 90s))
      << launcher.Err();
  ASSERT_TRUE(quarnel::testing::Eventually(
      [&] {
        return update::LoadState(data.string()).Value() ==
               update::State{"0.6.0", "", "", {"0.7.0"}};
      },
      60s, 50ms))
      << ReadFile(data / "update.json") << "\n"
      << launcher.Err();

  EXPECT_EQ(ReadFile(data / "versions" / "0.7.0" / "quarnel"), broken);
  EXPECT_EQ(ReadFile(data / "versions" / "0.6.0" / "quarnel"), newer);

  // Stopping the launcher closes the bridge's input, which ends it in its orderly way.
  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(40s), 0);
  EXPECT_EQ(ReadFile(data / "record"), "0.6.0 input ended\n") << launcher.Err();
  // Counted once all it wrote has been read: the state waited for above is saved right after
  // the line that tells of it.
  EXPECT_EQ(launcher.CountErr("the bridge is stopping so that the new version can start"), 2);
  EXPECT_EQ(launcher.CountErr("the bridge staged an update and stopped for it"), 2);
  EXPECT_EQ(launcher.CountErr("the new version did not become healthy in time; going back"), 1);
  EXPECT_EQ(launcher.CountErr(R"x(msg="the bridge was started" version="0.5.1 (installed)")x"), 2);
  EXPECT_EQ(launcher.CountErr("the new version is healthy and is now the current one"), 1);
}

}  // namespace
}  // namespace quarnel::e2e
