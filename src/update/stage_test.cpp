/*
 * Runs Stage against a temporary data directory and a file server that belongs to the fixture. A
 * test saves a State, makes a signed offer for a file on that server, stages it, then looks at the
 * result, the state read back and the files left on disk. The tables reuse one directory for all
 * their rows, so each row has to set its state again before staging. One test calls download
 * directly to see how it limits an oversized body.
 */
#include "update/stage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "support/update_key.h"
#include "update/internal/download.h"
#include "update/internal/installed.h"
#include "update/state.h"
#include "update/testing/update.h"

namespace quarnel::update {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::kTestUpdateKey;
using quarnel::testing::ReadFile;
using quarnel::testing::TempDir;
using testing::FileServer;
using testing::Offer;
using testing::Sha256Hex;

// GoogleTest builds a new fixture for each test, so directory and server are not shared between
// tests, only between the rows within one.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override { files_.Put("/q", kProgram); }

  // The running version is fixed at 0.5.1, so a plain version has to be above that to be staged.
  base::Result<std::string> stage(const testing::SignedOffer& offer) {
    return Stage(base::Context::Background(), dir_.Path().string(), offer.manifest, kTestUpdateKey,
                 offer.signature, "linux/amd64", "0.5.1");
  }
  // Hash and size are computed from kProgram, so the download checks pass and the version is the
  // only thing that varies.
  testing::SignedOffer good(const std::string& version) {
    return Offer(version, files_.Url("/q"), Sha256Hex(kProgram), kProgram.size());
  }
  std::string data() const { return dir_.Path().string(); }

  const std::string kProgram = "#!/bin/sh\necho new\n";
  TempDir dir_{"update-stage"};
  FileServer files_;
};

TEST_F(StageTest, DownloadsChecksAndRecordsThePendingVersion) {
  // The first field is the current version, the third the pending one and the last the failed
  // ones. 0.6.0 is above both 0.5.1 and 0.5.2 and is neither pending nor failed, so it goes
  // through to the download.
  ASSERT_TRUE(SaveState(data(), {"0.5.2", "0.5.0", "0.5.3", {"0.5.9"}}).Ok());
  auto staged = stage(good("0.6.0"));
  ASSERT_TRUE(staged.Ok()) << staged.Err().Text();
  EXPECT_EQ(*staged, "0.6.0");
  const std::string exe = Executable(data(), "0.6.0");
  EXPECT_EQ(ReadFile(exe), kProgram);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The program must be executable, and by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(fs::path(exe).parent_path().c_str(), &st), 0);
  // Only the group and other bits are checked: the folder must give them no access.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_FALSE(fs::exists(exe + ".download"));
  // The pending 0.5.3 is replaced; the rest stays.
  EXPECT_EQ(LoadState(data()).Value(), (State{"0.5.2", "0.5.0", "0.6.0", {"0.5.9"}}));
}

TEST_F(StageTest, DropsOffersThatAreNotNewer) {
  struct Case {
    std::string name;
    std::string offer;
    State state;
    std::string installed;
    bool dropped;
  };
  // Plain versions are dropped by rank, with 0.6 and 0.6.0 ranking as equal. A suffix makes a
  // version unrankable, so 0.6.0-beta.1 is let through, yet it is still dropped when the same text
  // is already pending, because that test compares strings.
  const Case cases[] = {
      {"the running version", "0.5.1", {}, "", true},
      {"older than the running one", "0.5.0", {}, "", true},
      {"the pending one", "0.6.0", {"", "", "0.6.0", {}}, "", true},
      {"a failed one", "0.6.0", {"", "", "", {"0.6.0"}}, "", true},
      {"not newer than the installed one", "0.6.0", {}, "0.6.0", true},
      {"older than the current one", "0.6.0", {"0.7.0", "", "", {}}, "", true},
      {"equal to 0.6 as current", "0.6.0", {"0.6", "", "", {}}, "", true},
      {"a suffix is not ranked", "0.6.0-beta.1", {}, "", false},
      {"a suffixed current does not stop it", "0.6.0", {"0.7.0-rc", "", "", {}}, "", false},
      {"a suffixed offer equal to pending", "0.6.0-beta.1", {"", "", "0.6.0-beta.1", {}}, "", true},
      {"newer than everything", "0.6.0", {"0.5.2", "", "0.5.3", {"0.5.9"}}, "0.5.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that stages leaves its version pending. Without this reset, the 0.6.0 staged by the
    // suffixed-current row would make the last row's offer look pending already.
    ASSERT_TRUE(SaveState(data(), c.state).Ok());
    // Clears what an earlier row recorded as installed; a leftover 0.6.0 would drop later offers
    // of 0.6.0. Removing a file that is not there is no error.
    fs::remove(dir_.Path() / "installed-version");
    if (!c.installed.empty()) {
      ASSERT_TRUE(recordInstalled(data(), c.installed).Ok());
    }
    auto staged = stage(good(c.offer));
    if (c.dropped) {
      ASSERT_FALSE(staged.Ok());
      // Matches the error itself, so a refusal for another reason does not count as a dropped
      // offer.
      EXPECT_TRUE(base::Is(staged.Err(), ErrNoUpdate)) << staged.Err().Text();
      EXPECT_EQ(LoadState(data()).Value(), c.state);
    } else {
      EXPECT_TRUE(staged.Ok()) << staged.Err().Text();
    }
  }
}

TEST_F(StageTest, AFailedDownloadLeavesTheStateAndNoPartialFile) {
  const std::string sha = Sha256Hex(kProgram);
  const std::int64_t size = kProgram.size();
  struct Case {
    std::string name;
    testing::SignedOffer offer;
    std::string error;
  };
  // The server's file stays the same and the offers misdescribe it. kProgram is 19 bytes, so the
  // second row claims 18 and the third 20. Both carry the right hash and fail on size; the last
  // has the right size and fails on the hash.
  const Case cases[] = {
      {"not found", Offer("0.6.0", files_.Url("/none"), sha, size),
       "version 0.6.0: the download answered 404"},
      {"one byte longer", Offer("0.6.0", files_.Url("/q"), sha, size - 1),
       "version 0.6.0: the download is " + std::to_string(size) + " bytes, the manifest says " +
           std::to_string(size - 1)},
      {"one byte shorter", Offer("0.6.0", files_.Url("/q"), sha, size + 1),
       "version 0.6.0: the download is " + std::to_string(size) + " bytes, the manifest says " +
           std::to_string(size + 1)},
      {"another hash", Offer("0.6.0", files_.Url("/q"), std::string(64, '0'), size),
       "version 0.6.0: the download's hash is not the one in the manifest"},
  };
  // 0.6.0 is newer than this state and the running 0.5.1, so each row reaches the download instead
  // of ending in ErrNoUpdate.
  const State before{"0.5.2", "", "", {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SaveState(data(), before).Ok());
    auto staged = stage(c.offer);
    ASSERT_FALSE(staged.Ok());
    EXPECT_EQ(staged.Err().Text(), c.error);
    EXPECT_EQ(LoadState(data()).Value(), before);
    const std::string exe = Executable(data(), "0.6.0");
    // Neither the final name nor the partial one may remain after a failure. The folder does,
    // because Stage creates it before calling download.
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_FALSE(fs::exists(exe + ".download"));
    EXPECT_TRUE(fs::is_directory(fs::path(exe).parent_path()));  // the folder stays, empty
  }
}

TEST_F(StageTest, ADownloadLongerThanTheCapIsCaughtByItsSize) {
  // A body far longer than the manifest says is cut one byte past the size.
  files_.Put("/big", std::string(1 << 20, 'x'));
  const std::string target = dir_.File("big");
  // The hash is wrong as well, but the size error is expected, so size is judged before hash.
  const base::Status got =
      download(base::Context::Background(), files_.Url("/big"), std::string(64, '0'), 10, target);
  ASSERT_FALSE(got.Ok());
  // 11 is the stated 10 plus one byte, enough to prove the body too long without taking in all
  // 1048576 bytes.
  EXPECT_EQ(got.Text(), "the download is 11 bytes, the manifest says 10");
  EXPECT_FALSE(fs::exists(target + ".download"));
}

TEST_F(StageTest, RefusesAnOfferForAnotherPlatformOrUnsigned) {
  // Manifest and signature come from two separate calls, which works because equal input gives
  // equal manifest bytes. The offer passes Verify and the version checks, and only then fails in
  // For.
  auto other = Stage(base::Context::Background(), data(), good("0.6.0").manifest, kTestUpdateKey,
                     good("0.6.0").signature, "windows/amd64", "0.5.1");
  ASSERT_FALSE(other.Ok());
  EXPECT_EQ(other.Err().Text(), "version 0.6.0 has no build for windows/amd64");
  auto unsigned_offer = good("0.6.0");
  // One flipped bit is enough to spoil the signature.
  unsigned_offer.signature[0] ^= 1;
  EXPECT_EQ(stage(unsigned_offer).Err().Text(), "the update manifest's signature does not match");
  // Saving is Stage's last step and this test saved no state itself, so neither refusal may leave
  // an update.json behind.
  EXPECT_FALSE(fs::exists(dir_.Path() / "update.json"));
}

}  // namespace
}  // namespace quarnel::update
