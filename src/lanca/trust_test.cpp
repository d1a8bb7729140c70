/*
 * Tests Trust, Untrust and Trusted, first over an in-memory store whose failures can be switched
 * on, then over TrustDir, which keeps certificates as files in a folder and runs an update program
 * after a change. Both fixtures start from the same three roots: two of the bridge made for
 * different times and one foreign. The store tests set its content, make one call, then compare
 * the content, the status text and the number of changes told. The folder tests count update runs
 * through a script that appends a line to a file. The last test covers how the environment picks
 * the folder and the program.
 */
#include "lanca/trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "http/testing/http.h"
#include "lanca/internal/stored.h"
#include "lanca/testing/fake_trust_store.h"
#include "lanca/testing/lanca.h"
#include "support/log_lines.h"

namespace quarnel::lanca {
namespace {

namespace fs = std::filesystem;
using testing::At;
using testing::Days;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The bridge's current root, an earlier one, and a root of another maker.
class TrustTest : public ::testing::Test {
 protected:
  // The machine key path is set before the first Root call, so that both roots are created with
  // that setting in place. The two roots share a name and differ in their time, which gives two
  // distinct certificates of the same bridge.
  void SetUp() override {
    testing::UseMachineKey(dir_.File("machine.key"));
    current_ = Root(At("2026-01-10T12:00:00Z"));
    earlier_ = Root(At("2016-01-10T12:00:00Z"));
    foreign_ = http::test::DerOfPem(http::test::TestAuthority().RootPem());
  }
  // The environment belongs to the whole process, so the variable is cleared or it would reach
  // later tests.
  void TearDown() override { ::unsetenv("QUARNEL_MACHINE_KEY"); }
  static Bytes Root(base::WallTime at) {
    auto created = internal::Create("Counter 1", at);
    EXPECT_TRUE(created.Ok());
    return created->stored.root;
  }

  quarnel::testing::TempDir dir_{"lanca-trust"};
  Bytes current_, earlier_, foreign_;
  testing::FakeTrustStore store_;
};

// Trust puts the new root at the end and drops the earlier one: {foreign, earlier} becomes
// {foreign, current}. An addition and a removal in the same call count as one change.
TEST_F(TrustTest, TrustAddsTheRootAndTakesTheBridgesEarlierOnesOut) {
  store_.held = {foreign_, earlier_};
  EXPECT_TRUE(Trust(store_, current_).Ok());
  EXPECT_THAT(store_.held, ElementsAre(foreign_, current_));
  EXPECT_EQ(store_.changes, 1);

  // Already there: nothing is added, the bridge's other roots still go.
  store_.held = {current_, earlier_, foreign_};
  EXPECT_TRUE(Trust(store_, current_).Ok());
  EXPECT_THAT(store_.held, ElementsAre(current_, foreign_));
  EXPECT_EQ(store_.changes, 2);

  // Nothing to do: the store is not told of a change.
  EXPECT_TRUE(Trust(store_, current_).Ok());
  EXPECT_EQ(store_.changes, 2);
}

// The earlier root may go only once the new one is in. With the add refused, the store keeps what
// it held and is told of no change.
TEST_F(TrustTest, ARefusedAddTakesNothingOut) {
  store_.held = {earlier_};
  store_.add_error = base::Error("read-only file system");
  const base::Status s = Trust(store_, current_);
  EXPECT_EQ(s.Text(),
            "the root certificate could not be put into the machine's trust store (root rights are "
            "needed): read-only file system");
  EXPECT_THAT(store_.held, ElementsAre(earlier_));
  EXPECT_EQ(store_.changes, 0);
}

// The store goes from {earlier, older} to {earlier, current}: the refused removal is reported, yet
// the new root is in and the other old root is gone. An error from Trust therefore does not mean
// that nothing changed.
TEST_F(TrustTest, AFailedRemovalDoesNotStopTheOthers) {
  const Bytes older = Root(At("2010-01-10T12:00:00Z"));
  store_.held = {earlier_, older};
  store_.refuse_removing = {earlier_};
  const base::Status s = Trust(store_, current_);
  EXPECT_EQ(s.Text(),
            "an earlier root of the bridge could not be taken out of the machine's trust store: "
            "access denied");
  EXPECT_THAT(store_.held, ElementsAre(earlier_, current_));
}

// Untrust is given no root: it picks out the bridge's own among those held, whatever their age,
// and leaves the foreign one.
TEST_F(TrustTest, UntrustTakesEveryRootOfTheBridgeOut) {
  store_.held = {current_, foreign_, earlier_};
  EXPECT_TRUE(Untrust(store_).Ok());
  EXPECT_THAT(store_.held, ElementsAre(foreign_));
  EXPECT_EQ(store_.changes, 1);

  // None there: nothing happens.
  EXPECT_TRUE(Untrust(store_).Ok());
  EXPECT_EQ(store_.changes, 1);

  // The refusal hits the first root in the list, so the absence of the earlier one afterwards
  // shows that the loop went on past the failure.
  store_.held = {current_, earlier_};
  store_.refuse_removing = {current_};
  EXPECT_EQ(Untrust(store_).Text(),
            "the bridge's root certificate could not be taken out of the machine's trust store "
            "(root rights are needed): access denied");
  EXPECT_THAT(store_.held, ElementsAre(current_));
}

TEST_F(TrustTest, TrustedAndTheErrorsOfAnUnreadableStore) {
  store_.held = {foreign_, current_};
  EXPECT_TRUE(*Trusted(store_, current_));
  EXPECT_FALSE(*Trusted(store_, earlier_));
  // An empty certificate is an error and not a plain "no", so a caller without a root cannot
  // mistake it for an untrusted one.
  auto empty = Trusted(store_, {});
  ASSERT_FALSE(empty.Ok());
  EXPECT_EQ(empty.Err().Text(), "there is no certificate to look for");
  EXPECT_EQ(Trust(store_, {}).Text(), "there is no root certificate to trust");

  // A store that cannot be read gives its own error text unchanged, without the words about root
  // rights that failed additions and removals get.
  store_.held_error = base::Error("the machine's trust store could not be read: boom");
  EXPECT_EQ(Trust(store_, current_).Text(), "the machine's trust store could not be read: boom");
  EXPECT_EQ(Untrust(store_).Text(), "the machine's trust store could not be read: boom");
  EXPECT_FALSE(Trusted(store_, current_).Ok());
}

// The folder form, with a stand-in for update-ca-certificates that notes each run.
class TrustDirTest : public TrustTest {
 protected:
  // The folder is only named here and not created, nor is its parent, so the first Trust has to
  // make both.
  void SetUp() override {
    TrustTest::SetUp();
    folder_ = dir_.File("store/quarnel");
    Script("update.sh", "echo run >> " + dir_.File("runs.txt"));
  }
  // The order matters: a read-only mount must go before the mode can be changed, and both must be
  // undone before dir_ is destroyed after this method. The error code overload is used because the
  // folder need not exist in every test.
  void TearDown() override {
    if (mounted_) ::umount(dir_.File("store").c_str());
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all, ec);
    TrustTest::TearDown();
  }
  // Writes an executable shell script and gives its path. The stream is a temporary, closed at the
  // end of its statement, so the script is complete and no longer open for writing when it is run.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir_.File(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // An empty program here stands for the counting script of SetUp, not for running none.
  TrustDir Dir(std::string program = "", base::Duration limit = std::chrono::seconds(20)) {
    return TrustDir({.folder = folder_,
                     .update_program = program.empty() ? dir_.File("update.sh") : program,
                     .update_limit = limit,
                     .log = quarnel::testing::LoggerTo(lines_)});
  }
  // One line per run; when the script has not run yet there is no file to read and the count is 0.
  int Runs() {
    std::ifstream in(dir_.File("runs.txt"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The folder's parent turned read-only: root through a read-only mount, others by its mode.
  void MakeReadOnly() {
    const std::string parent = dir_.File("store");
    if (::geteuid() == 0) {
      // Mode bits do not stop root, hence the mount. A remount works only on an existing mount
      // point, so the caller must first bind the parent onto itself.
      ASSERT_EQ(::mount("none", parent.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                0)
          << std::strerror(errno);
    } else {
      // Read and execute stay, so the folder can still be listed and its files read, while adding
      // or removing entries fails.
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
    }
  }

  std::string folder_;
  // Set by the test that binds the parent, so that TearDown unmounts only what was mounted.
  bool mounted_ = false;
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
};

TEST_F(TrustDirTest, AddListAndRemoveThroughTheFolder) {
  TrustDir store = Dir();
  EXPECT_THAT(*store.Held(), ::testing::IsEmpty());  // no folder yet
  ASSERT_TRUE(Trust(store, earlier_).Ok());
  EXPECT_EQ(Runs(), 1);
  // A foreign root and a file that is no certificate sit beside the bridge's.
  testing::WritePem(folder_ + "/other.crt", foreign_);
  std::ofstream(folder_ + "/notes.crt") << "not a certificate";
  // This one is a root of the bridge, but its name does not end in .crt: it is neither listed by
  // Held nor taken out by Trust.
  testing::WritePem(folder_ + "/ignored.pem", earlier_);

  ASSERT_TRUE(Trust(store, current_).Ok());
  EXPECT_THAT(*store.Held(), UnorderedElementsAre(foreign_, current_));
  EXPECT_TRUE(*Trusted(store, current_));
  EXPECT_FALSE(*Trusted(store, earlier_));
  // Adding the current root and removing the earlier one cost a single update run; the files
  // written directly by the test cost none.
  EXPECT_EQ(Runs(), 2);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
  EXPECT_THAT(names,
              UnorderedElementsAre(::testing::MatchesRegex("quarnel-root-[0-9a-f]{16}\\.crt"),
                                   "other.crt", "notes.crt", "ignored.pem"));
  // The bridge's file must be PEM text with mode 0644, readable by every user and writable by its
  // owner alone.
  for (const std::string& name : names) {
    if (name.rfind("quarnel-root-", 0) != 0) continue;
    EXPECT_THAT(quarnel::testing::ReadFile(folder_ + "/" + name),
                StartsWith("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_EQ(fs::status(folder_ + "/" + name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
  }

  ASSERT_TRUE(Untrust(store).Ok());
  EXPECT_THAT(*store.Held(), ElementsAre(foreign_));
  EXPECT_EQ(Runs(), 3);
}

TEST_F(TrustDirTest, AReadOnlyFolderStandsForMissingRights) {
  TrustDir store = Dir();
  // This succeeds while the folder is still writable, so there is a root to keep and one update
  // run to compare with.
  ASSERT_TRUE(Trust(store, earlier_).Ok());
  if (::geteuid() == 0) {
    ASSERT_EQ(
        ::mount(dir_.File("store").c_str(), dir_.File("store").c_str(), nullptr, MS_BIND, nullptr),
        0);
    // Set before the remount is tried, so the bind is undone even if that step fails.
    mounted_ = true;
  }
  MakeReadOnly();
  EXPECT_THAT(Trust(store, current_).Text(),
              StartsWith("the root certificate could not be put into the machine's trust store "
                         "(root rights are needed): "));
  EXPECT_THAT(*store.Held(), ElementsAre(earlier_));
  EXPECT_THAT(Untrust(store).Text(),
              StartsWith("the bridge's root certificate could not be taken out of the machine's "
                         "trust store (root rights are needed): remove "));
  EXPECT_TRUE(*Trusted(store, earlier_));
  // Neither failed call changed the folder, so the update program was not run again.
  EXPECT_EQ(Runs(), 1);
}

TEST_F(TrustDirTest, TheUpdateProgramsFailuresAreLoggedAndDoNotFailTrust) {
  struct Case {
    const char* name;
    std::string program;
    const char* logged;
  };
  const Case cases[] = {
      {"fails", Script("fail.sh", "exit 3"), "exited with status 3"},
      {"hangs", Script("hang.sh", "exec sleep 30"), "did not end within 200ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder; otherwise the root would already be there, nothing
    // would change and the update program would not run.
    fs::remove_all(folder_);
    TrustDir store = Dir(c.program, std::chrono::milliseconds(200));
    EXPECT_TRUE(Trust(store, current_).Ok());
    EXPECT_EQ(lines_->Count({"level=WARN", "could not be rebuilt", c.logged}), 1) << lines_->All();
  }
  // A program that is not there is not run.
  fs::remove_all(folder_);
  TrustDir without = Dir(dir_.File("missing"));
  EXPECT_TRUE(Trust(without, current_).Ok());
  EXPECT_TRUE(*Trusted(without, current_));
  // The log lines gather over the whole test: one from each of the two cases, and none from the
  // program that does not exist.
  EXPECT_EQ(lines_->Count("could not be rebuilt"), 2);
}

// A folder named in the environment is used as it is, and the system's bundle is left alone;
// without one (or with a blank one) the system's folder and its update program stay.
TEST(TrustDirFromEnvironmentTest, TheNamedFolderRunsNoUpdateProgram) {
  // The expected values come from the defaults of the struct, so the table holds without repeating
  // the system's paths.
  const TrustDirOptions defaults;
  struct Case {
    const char* value;  // null: unset
    std::string folder;
    std::string program;
  } cases[] = {
      {"/tmp/elsewhere", "/tmp/elsewhere", ""},
      {nullptr, defaults.folder, defaults.update_program},
      {"  ", defaults.folder, defaults.update_program},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(kTrustDirVar);
    } else {
      ::setenv(kTrustDirVar, c.value, 1);
    }
    const TrustDirOptions got = TrustDirFromEnvironment(base::Logger::Discard());
    EXPECT_EQ(got.folder, c.folder) << (c.value ? c.value : "unset");
    EXPECT_EQ(got.update_program, c.program) << (c.value ? c.value : "unset");
  }
  ::unsetenv(kTrustDirVar);
}

}  // namespace
}  // namespace quarnel::lanca
