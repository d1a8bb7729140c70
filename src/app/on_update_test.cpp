/*
 * Drives the update hook end to end with signed offers, a local file server and a temporary state
 * folder. An offer passed to the hook is staged in a background task, so the tests wait on log
 * lines or on the held download. Destroying the Updates object joins that task, and only then are
 * the callback count and the absence of log lines checked.
 */
#include "app/internal/on_update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "app/program.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/update_key.h"
#include "update/state.h"
#include "update/testing/update.h"

namespace quarnel::app {

// The bridge in these tests takes the manifests signed with the tests' key.
const char* BuiltInUpdateKey() { return quarnel::testing::kTestUpdateKey; }

namespace {

using namespace std::chrono_literals;
using quarnel::testing::LogLines;
using update::testing::FileServer;
using update::testing::Offer;
using update::testing::Sha256Hex;

class OnUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { files_.Put("/q", kProgram); }
  // The hash and size come from the same kProgram that SetUp serves, so an unaltered offer matches
  // its download whatever the version.
  update::testing::SignedOffer offer(const std::string& version) {
    return Offer(version, files_.Url("/q"), Sha256Hex(kProgram), kProgram.size());
  }
  // The callback captures the fixture, so the returned object must be destroyed before it; each
  // test keeps it in a local.
  std::unique_ptr<Updates> updates() {
    return std::make_unique<Updates>(ctx_, dir_.Path().string(), BuiltInUpdateKey(),
                                     quarnel::testing::LoggerTo(lines_), [this] { ++staged_; });
  }

  const std::string kProgram = "new program";
  quarnel::testing::TempDir dir_{"on-update"};
  FileServer files_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  // Atomic because the callback may run on the task's thread.
  std::atomic<int> staged_{0};
};

TEST_F(OnUpdateTest, StagesAnOfferAndHandsItOver) {
  auto u = updates();
  const auto o = offer("0.6.0");
  u->Hook()(o.manifest, o.signature);
  ASSERT_TRUE(lines_->WaitFor("a new version is downloaded and verified"));
  EXPECT_EQ(lines_->Count({"INFO", "version=0.6.0"}), 1);
  u.reset();  // joins the task
  EXPECT_EQ(staged_.load(), 1);
  EXPECT_EQ(update::LoadState(dir_.Path().string()).Value().pending, "0.6.0");
}

TEST_F(OnUpdateTest, LogsAnOfferNotTakenButNotOneDropped) {
  auto u = updates();
  auto bad = offer("0.6.0");
  // One flipped bit spoils the signature while the manifest stays intact, so the refusal must come
  // from the signature check.
  bad.signature[5] ^= 1;
  u->Hook()(bad.manifest, bad.signature);
  ASSERT_TRUE(lines_->WaitFor("an offered update was not taken"));
  EXPECT_EQ(lines_->Count({"ERROR", "error=\"the update manifest's signature does not match\""}),
            1);
  const auto old = offer(kVersion);  // the running version: dropped silently
  u->Hook()(old.manifest, old.signature);
  u.reset();
  EXPECT_EQ(lines_->All().find("0.5.1"), std::string::npos) << lines_->All();
  EXPECT_EQ(staged_.load(), 0);
}

TEST_F(OnUpdateTest, DropsOffersWhileOneIsStagingAndEndsItWithTheRun) {
  files_.Hold(true);  // the download waits
  auto u = updates();
  const auto first = offer("0.6.0");
  const auto second = offer("0.7.0");
  u->Hook()(first.manifest, first.signature);
  // Makes sure the first offer is mid-download before the second arrives; otherwise the drop would
  // depend on timing.
  ASSERT_TRUE(files_.WaitForHeld());
  u->Hook()(second.manifest, second.signature);
  ctx_.Cancel();  // a restart or stop of the run cancels the download
  u.reset();
  // The single line belongs to the cancelled first offer.
  EXPECT_EQ(lines_->Count("an offered update was not taken"), 1);
  EXPECT_EQ(lines_->Count("0.7.0"), 0);
  EXPECT_EQ(staged_.load(), 0);
}

}  // namespace
}  // namespace quarnel::app
