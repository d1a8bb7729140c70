/*
 * Checks three parts of pairing: reading an address and code out of a file name, naming the export
 * file, and pairing a data directory with the test shop. The first two are plain calls without a
 * fixture. The pairing tests take their context, data directory and shop from AppTest, then open
 * the store themselves to read the identity back, which relies on PairWith having closed its own
 * store before it returned.
 */
#include "app/pairing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/supervisor.h"
#include "app/testing/app.h"
#include "store/store.h"
#include "uplink/identity.h"

namespace quarnel::app {
namespace {

using testing::AppTest;

TEST(PairingFromInstallerNameTest, AddressAndCodeFromTheFileName) {
  const InstallerPairing want{"https://shop.example:8443", "ABCD-EFGH-JK12"};
  const char* found[] = {
      "Setup--Shop.Example:8443--abcd-efgh-jk12 (2).exe",
      "Setup--Shop.Example:8443--abcd-efgh-jk12.exe",
      "Setup--Shop.Example:8443--abcd-efgh-jk12(2).exe",
      "Setup--Shop.Example:8443--abcd-efgh-jk12",
      "C:\\Users\\me\\Downloads\\Setup--Shop.Example:8443--abcd-efgh-jk12 (2).exe",
      "/home/me/Setup--Shop.Example:8443--abcd-efgh-jk12.exe",
  };
  for (const char* name : found) {
    auto got = PairingFromInstallerName(name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(got->address, want.address) << name;
    EXPECT_EQ(got->code, want.code) << name;
  }
  // The pattern is tied to the end of the name, so one copy number and one extension may follow
  // the code, no more. A port has at most five digits, and the last case is cut to "other.exe"
  // before it is matched.
  const char* not_found[] = {
      "",
      "Setup.exe",
      "Setup--shop.example--abcde-fghij-klmno.exe",  // groups of five
      "Setup--shop.example--abcd-efgh-jk12.tar.gz",  // two extensions
      "Setup--shop.example:123456--abcd-efgh-jk12.exe",
      "Setup--shop.example--abcd-efgh-jk12.exe/other.exe",
  };
  for (const char* name : not_found) EXPECT_FALSE(PairingFromInstallerName(name)) << name;
}

TEST(ExportNameTest, TheTimeInUTC) {
  EXPECT_EQ(exportName(base::FromUnixMillis(1'797'255'891'000)),
            "unsent-receipts-20261214T134451Z.json");
}

TEST_F(AppTest, PairStoresTheIdentity) {
  // Export is asked for with nothing waiting: PairWith builds a path, yet must return it empty
  // because the count is 0.
  PairResult paired = PairWith(ctx_, DataDir(), shop_->Origin(), "ABCD-EFGH-JKLM", true);
  ASSERT_TRUE(paired.identity.Ok()) << paired.identity.Err().Text();
  EXPECT_EQ(paired.identity->name, "Front desk");
  // No receipts waited: no export file.
  EXPECT_EQ(paired.exported, 0);
  EXPECT_EQ(paired.export_path, "");
  for (const auto& entry : std::filesystem::directory_iterator(DataDir())) {
    EXPECT_EQ(entry.path().filename().string().rfind("unsent-receipts-", 0), std::string::npos);
  }

  auto st = open(ctx_, DataDir());
  ASSERT_TRUE(st.Ok());
  auto loaded = uplink::LoadIdentity(ctx_, (*st)->Settings());
  ASSERT_TRUE(loaded.Ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->bridge_id, "bridge-1");
  EXPECT_EQ((*loaded)->origin, shop_->Origin());
  EXPECT_TRUE((*st)->Close().Ok());
}

TEST_F(AppTest, AFailedPairingRemovesOnlyADirectoryItMade) {
  // The directory does not exist yet, so this call makes it and must remove it on failure.
  PairResult refused = PairWith(ctx_, DataDir(), shop_->Origin(), "WRON-GCOD-EXXX", false);
  ASSERT_FALSE(refused.identity.Ok());
  EXPECT_FALSE(std::filesystem::exists(DataDir()));

  // Now the directory exists beforehand, and the same failure must leave it and its store alone.
  Pair();
  refused = PairWith(ctx_, DataDir(), shop_->Origin(), "WRON-GCOD-EXXX", false);
  ASSERT_FALSE(refused.identity.Ok());
  auto st = open(ctx_, DataDir());
  ASSERT_TRUE(st.Ok());
  auto loaded = uplink::LoadIdentity(ctx_, (*st)->Settings());
  ASSERT_TRUE(loaded.Ok());
  EXPECT_TRUE(loaded->has_value());  // the earlier pairing stays
  EXPECT_TRUE((*st)->Close().Ok());
}

}  // namespace
}  // namespace quarnel::app
