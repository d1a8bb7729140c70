/*
 * Checks where the pages' platform puts the bridge's root certificate and how it words the result.
 * A root is first made through `lanca::Load`, with its machine key in a temporary folder; the
 * platform is then built afresh for each case, after the environment variable is set to that
 * case's folder.
 */
#include "pages/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lanca/testing/lanca.h"
#include "support/temp_dir.h"

namespace quarnel::pages {
namespace {

using quarnel::testing::TempDir;

// With QUARNEL_TRUST_DIR naming a folder of its own, the bridge's root goes there and not into
// this PC's trust store, and the status says so.
TEST(TrustRootTest, SaysWhereTheRootWent) {
  TempDir dir("trust-place");
  lanca::testing::UseMachineKey(dir.File("machine.key"));
  lanca::testing::StoreSettings settings(dir);
  auto loaded = lanca::Load(base::Context::Background(), settings, "till", base::WallClock::now());
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
  const base::Bytes root = loaded->authority->RootDer();
  // A regular file stands where the second case needs a parent folder, so `a file/trust` cannot be
  // created and the failure outcome is forced.
  std::ofstream(dir.File("a file")) << "not a folder";

  struct Case {
    std::string folder;
    bool trusted;
    std::string text;
  };
  const std::string named = " that QUARNEL_TRUST_DIR names";
  const Case cases[] = {
      {dir.File("trust"), true, "in the folder " + dir.File("trust") + named},
      {dir.File("a file/trust"), false, "not in the folder " + dir.File("a file/trust") + named},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ::setenv(lanca::kTrustDirVar, c.folder.c_str(), 1);
    const TrustOutcome t = DefaultPagesPlatform(base::Logger::Discard()).trust_root(root);
    EXPECT_EQ(t.trusted, c.trusted);
    // Only the start is compared, so a reason may follow the folder.
    EXPECT_EQ(t.text.substr(0, c.text.size()), c.text) << t.text;
  }
  ::unsetenv(lanca::kTrustDirVar);
  ::unsetenv("QUARNEL_MACHINE_KEY");
  EXPECT_EQ(trustPlace(lanca::TrustDirOptions{}), "this PC's trust store");
}

}  // namespace
}  // namespace quarnel::pages
