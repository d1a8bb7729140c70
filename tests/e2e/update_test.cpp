// The update road with real processes: the launcher (`quarnel launch`) runs a downloaded
// bridge, which takes an offer, downloads the new version from loopback, checks its size and
// SHA-256 and ends with 75; the launcher tries the new version, makes it current when it
// answers healthy, and gives up a version that does not, running the one before again.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "e2e/process.h"
#include "e2e/road.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "update/internal/test_files.h"
#include "update/state.h"

namespace quarnel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::testing::ReadFile;

void writeOffer(const fs::path& file, const update::testing::SignedOffer& offer) {
  std::ofstream(file) << base::Base64Encode(offer.manifest, base::Base64::kStd) << "\n"
                      << base::Base64Encode(offer.signature, base::Base64::kStd) << "\n";
}

TEST(UpdateRoadTest, StagesTriesAndFallsBack) {
  quarnel::testing::TempDir dir("update-road");
  const fs::path data = dir.Path() / "data";
  const std::string bridge = ReadFile(QUARNEL_OFFER_BRIDGE);
  ASSERT_FALSE(bridge.empty());
  fs::create_directories(data / "versions" / "0.5.2");
  fs::create_directories(data / "offers");
  fs::copy_file(QUARNEL_OFFER_BRIDGE, data / "versions" / "0.5.2" / "quarnel");
  ASSERT_TRUE(update::SaveState(data.string(), {"0.5.2", "", "", {}}).Ok());

  // 0.6.0 is a bridge that answers healthy; 0.7.0 ends at once, during its trial.
  update::testing::FileServer files;
  const std::string broken = "#!/bin/sh\nexit 3\n";
  files.Put("/0.6.0", bridge);
  files.Put("/0.7.0", broken);
  using update::testing::Offer;
  using update::testing::Sha256Hex;
  writeOffer(data / "offers" / "0.5.2",
             Offer("0.6.0", files.Url("/0.6.0"), Sha256Hex(bridge), bridge.size()));
  writeOffer(data / "offers" / "0.6.0",
             Offer("0.7.0", files.Url("/0.7.0"), Sha256Hex(broken), broken.size()));

  const std::string control = "127.0.0.1:" + std::to_string(FreePort());
  Process launcher({QuarnelBin(), "launch", "--data-dir", data.string(), "--control", control}, {});
  ASSERT_TRUE(launcher.WaitForErr("a new version is downloaded and verified", 2, 60s))
      << launcher.Err();
  ASSERT_TRUE(quarnel::testing::Eventually(
      [&] {
        return update::LoadState(data.string()).Value() ==
               update::State{"0.6.0", "0.5.2", "", {"0.7.0"}};
      },
      60s, 50ms))
      << ReadFile(data / "update.json") << "\n"
      << launcher.Err();
  EXPECT_EQ(ReadFile(data / "versions" / "0.6.0" / "quarnel"), bridge);
  EXPECT_EQ(launcher.CountErr("the new version is healthy and is now the current one"), 1);
  // 0.6.0 runs again after 0.7.0 was given up.
  ASSERT_TRUE(launcher.WaitForErr("msg=\"the bridge was started\" version=0.6.0", 2, 30s))
      << launcher.Err();

  // Stopping the launcher closes the bridge's input, which ends it in its orderly way.
  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(40s), 0);
  EXPECT_EQ(ReadFile(data / "record"), "0.6.0 input ended\n") << launcher.Err();
}

}  // namespace
}  // namespace quarnel::e2e
