/*
 * Drives a real launcher on its own thread, with child processes that config files steer, and
 * judges it by what it leaves behind: log lines, the update state, the installed-version file and
 * the record of starts the children append to. A test first lays out version folders, steering and
 * state, then starts the launcher, waits for a log line, and only then compares counts and state.
 * Tests with several cases reuse one fixture, so each case joins the earlier run, replaces the log
 * and the cancelled context, and removes the leftovers that would change its outcome. The backoff
 * arithmetic is checked separately, without a process.
 */
#include "update/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_read.h"
#include "http/client.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "update/internal/installed.h"
#include "update/testing/update.h"

namespace quarnel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::testing::LogLines;
using quarnel::testing::ReadFile;
using quarnel::testing::TempDir;

// The probe the bridge's launcher makes, over plain HTTP: the right version, and a link up
// unless the bridge is not running.
bool probe(const std::string& address, const base::Context& ctx, const std::string& version) {
  static const http::Client client(http::ClientOptions{.timeout = 2s});
  auto res = client.Do(ctx, {.url = "http://" + address + "/status"});
  // A child that is not listening yet fails here like an unhealthy one; the trial simply asks
  // again at its next tick.
  if (!res.Ok() || res->status != 200) return false;
  auto doc = base::ParseJson(res->body);
  if (!doc.Ok() || !doc->is_object()) return false;
  const auto& o = doc->get_object();
  // A missing key or a value that is not a string reads as empty, so an incomplete answer fails
  // the version comparison instead of throwing.
  const auto text = [&](const char* key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  // The fake bridge's defaults, phase "unpaired" and link "offline", pass once the version
  // matches. With phase=running alone the link stays "offline", so the tests use that to keep a
  // version unhealthy.
  return text("version") == version && (text("phase") != "running" || text("link") == "connected");
}

// The launcher over a data directory in a temporary folder, with the stand-in bridge as the
// installed program and as every downloaded version it is given.
class LauncherTest : public ::testing::Test {
 protected:
  // The fake bridge does not create this folder itself; without it, its record of starts would be
  // lost.
  void SetUp() override { fs::create_directories(dir_.Path() / "fake"); }
  void TearDown() override { stop(); }

  std::string data() const { return dir_.Path().string(); }
  // Version `v` in the versions folder, steered by `config`.
  void version(const std::string& v, const std::string& config = "") {
    const fs::path folder = dir_.Path() / "versions" / v;
    fs::create_directories(folder);
    // The child takes its label from the path it was started by, so a link inside the version's
    // folder is enough to make one binary act as that version. Creating a link that exists throws,
    // which is why looping tests remove the versions folder first.
    fs::create_symlink(QUARNEL_FAKE_BRIDGE, folder / "quarnel");
    steer(v, config);
  }
  void steer(const std::string& label, const std::string& config) {
    // Replaces any earlier steering, also with an empty config. The child reads it once as it
    // starts, so it must be written before the launcher runs.
    std::ofstream(dir_.Path() / "fake" / label) << config;
  }
  void state(const State& s) { ASSERT_TRUE(SaveState(data(), s).Ok()); }
  State now() const { return LoadState(data()).Value(); }
  std::string starts() const { return ReadFile(dir_.Path() / "fake" / "starts"); }

  void start(std::string installed_version = "0.5.1", std::string installed = QUARNEL_FAKE_BRIDGE) {
    // The same address goes to the child as its control address and to the probe below; each start
    // picks a port anew.
    const std::string address = "127.0.0.1:" + std::to_string(quarnel::testing::FreePort());
    LauncherOptions o;
    o.data_dir = data();
    o.installed = std::move(installed);
    o.installed_version = std::move(installed_version);
    o.args = {"run", "--data-dir", data(), "--control", address};
    // The address is captured by value because the probe is called long after this function has
    // returned.
    o.healthy = [address](const base::Context& ctx, const std::string& v) {
      return probe(address, ctx, v);
    };
    // Also sets the pace of the probe, a sixtieth of the trial: 3 s gives one every 50 ms, 600 ms
    // one every 10 ms.
    o.trial = trial_;
    o.output = output_;
    o.log = quarnel::testing::LoggerTo(lines_);
    o.backoff = 20ms;
    launcher_ = std::make_unique<Launcher>(std::move(o));
    // The earlier run must be joined before this: assigning to a thread that is still joinable
    // ends the program, and the launcher replaced above would still be in use.
    run_ = std::thread([this] { launcher_->Run(ctx_); });
  }
  // May be called again, or before any start. The join returns only after the launcher has stopped
  // its child, so the files can then be read without waiting. A cancelled context stays cancelled,
  // so another start needs a new one.
  void stop() {
    ctx_.Cancel();
    if (run_.joinable()) run_.join();
  }
  bool logged(std::string_view part, int n = 1) const { return lines_->WaitFor(part, n, 20s); }
  // Waits for the state to become `want` (it is written just after the line that tells of it).
  void expectState(const State& want) const {
    // The result is ignored on purpose: on a timeout the comparison below fails and prints both
    // states.
    quarnel::testing::Eventually([&] { return now() == want; });
    EXPECT_EQ(now(), want);
  }

  TempDir dir_{"launcher"};
  base::Duration trial_ = 3s;
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  std::shared_ptr<LogLines> output_ = std::make_shared<LogLines>();
  // The running launcher holds a reference to this member, so it is replaced only after `stop`.
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::unique_ptr<Launcher> launcher_;
  std::thread run_;
};

// Five doublings of 1 s would give 32 s, which is cut to 30 s. With a count of 40 the doubling
// ends as soon as the limit is reached, so the duration cannot overflow.
TEST(BackoffTest, DoublesUpToThirtySeconds) {
  const std::pair<int, base::Duration> cases[] = {{0, 1s},  {1, 2s},  {2, 4s},  {3, 8s},
                                                  {4, 16s}, {5, 30s}, {6, 30s}, {40, 30s}};
  for (const auto& [count, wait] : cases) EXPECT_EQ(Backoff(1s, count), wait) << count;
  EXPECT_EQ(Backoff(20s, 1), 30s);
  EXPECT_EQ(Backoff(20ms, 3), 160ms);
}

TEST_F(LauncherTest, RunsTheInstalledProgramAndStopsItByClosingItsInput) {
  ::setenv("QUARNEL_LAUNCHER", "earlier", 1);
  start();
  ASSERT_TRUE(logged("the bridge was started"));
  // The child records its start before it prints this line, so the record exists from here on.
  ASSERT_TRUE(output_->WaitFor("fake bridge installed up\n"));
  EXPECT_EQ(lines_->Count({"version=\"0.5.1 (installed)\"", "\"on trial\"=false"}), 1);
  stop();
  ::unsetenv("QUARNEL_LAUNCHER");
  // The environment's earlier value was replaced, and the child ended at its input's end.
  EXPECT_EQ(starts(), "installed launcher=1\ninstalled input ended\n");
  EXPECT_EQ(installedSeen(data()), "0.5.1");
}

TEST_F(LauncherTest, RestartsAChildThatEndsAndTellsItsCode) {
  struct Case {
    std::string exit;
    std::string code;
  };
  // 75 with nothing pending staged nothing: it waits its turn like any other end.
  for (const Case& c :
       {Case{"1", "=1"}, Case{"0", "=0"}, Case{"kill", "=-1"}, Case{"75", "=75"}}) {
    SCOPED_TRACE(c.exit);
    TearDown();
    lines_ = std::make_shared<LogLines>();
    ctx_ = base::Context::Background().WithCancel();
    steer("installed", "exit_after_ms=20\nexit_code=" + c.exit + "\n");
    start();
    // Three ends take two restarts, after waits of 20 ms and 40 ms.
    ASSERT_TRUE(logged("the bridge stopped by itself; it is started again", 3));
    // A lower bound, since the launcher is still running and may log further ends.
    EXPECT_GE(lines_->Count({"\"exit code\"" + c.code}), 3);
  }
}

TEST_F(LauncherTest, AHealthyPendingVersionBecomesCurrent) {
  version("0.6.0");  // unpaired: healthy once it answers with its version
  version("0.5.5");
  // The fields are current, previous, pending and failed. On success 0.5.5 moves from current to
  // previous and pushes out 0.5.4, while the failed list is kept.
  state({"0.5.5", "0.5.4", "0.6.0", {"0.5.9"}});
  start();
  ASSERT_TRUE(logged("the new version is healthy and is now the current one"));
  expectState((State{"0.6.0", "0.5.5", "", {"0.5.9"}}));
  EXPECT_EQ(lines_->Count({"the bridge was started", "version=0.6.0", "\"on trial\"=true"}), 1);
}

TEST_F(LauncherTest, AVersionThatFailsItsTrialIsGivenUpAndThePreviousRunsAgain) {
  struct Case {
    std::string name;
    std::string config;
  };
  // Each config leaves the probe unsatisfied or ends the child early. In the last one the pending
  // version is the one on trial, so it does not count as a newer version staged.
  const Case cases[] = {
      {"offline too long", "phase=running\nlink=offline\n"},
      {"reports another version", "version=0.6.1\n"},
      {"ends during its trial", "phase=running\nexit_after_ms=50\nexit_code=0\n"},
      // Exit code 75 stands for a newer version staged; without one it is an end like others.
      {"ends with 75, nothing staged", "phase=running\nexit_after_ms=50\nexit_code=75\n"},
      {"stages itself again and ends with 75",
       "phase=running\nexit_after_ms=50\nexit_code=75\nstage=0.6.0\n"},
  };
  trial_ = 600ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(dir_.Path() / "versions");
    fs::remove(dir_.Path() / "fake" / "starts");
    lines_ = std::make_shared<LogLines>();
    ctx_ = base::Context::Background().WithCancel();
    version("0.6.0", c.config);
    version("0.5.5");
    state({"0.5.5", "", "0.6.0", {}});
    start();
    // The second start is the return to 0.5.5, which happens only after the failed child was
    // stopped.
    ASSERT_TRUE(logged("the bridge was started", 2));
    expectState((State{"0.5.5", "", "", {"0.6.0"}}));
    EXPECT_EQ(lines_->Count({"the bridge was started", "version=0.5.5", "\"on trial\"=false"}), 1);
  }
}

TEST_F(LauncherTest, AnUnhealthyVersionIsStoppedByItsInputBeforeTheKill) {
  trial_ = 600ms;
  version("0.6.0", "phase=running\n");
  state({"", "", "0.6.0", {}});
  start();
  ASSERT_TRUE(logged("the bridge was started", 2));
  EXPECT_EQ(lines_->Count({"did not become healthy in time", "\"back to\"=\"0.5.1 (installed)\"",
                           "trial=600ms"}),
            1);
  // Only a child that saw its input end writes the second line; a killed one could not. Just the
  // beginning is compared because the installed program is starting meanwhile and adds its own
  // line.
  EXPECT_THAT(starts(), ::testing::StartsWith("0.6.0 launcher=1\n0.6.0 input ended\n"));
}

TEST_F(LauncherTest, AnUpdateStagedDuringATrialIsStartedNextAndNotAFailure) {
  // This version stays unhealthy, so only the staging of 0.7.0 keeps it off the failed list. As it
  // never became current, 0.7.0 takes over from 0.5.5, which ends up as previous.
  version("0.6.0", "phase=running\nexit_after_ms=100\nexit_code=75\nstage=0.7.0\n");
  version("0.7.0");
  state({"0.5.5", "", "0.6.0", {}});
  start();
  ASSERT_TRUE(logged("the new version is healthy and is now the current one"));
  EXPECT_EQ(lines_->Count("the bridge staged an update and stopped for it"), 1);
  expectState((State{"0.7.0", "0.5.5", "", {}}));
}

TEST_F(LauncherTest, ExitCode75StartsThePendingVersionAtOnce) {
  // Here the child that stages is the current version, not one on trial, so its exit code matters:
  // 75 with a version pending skips both the backoff and the "stopped by itself" line.
  version("0.5.5", "exit_after_ms=100\nexit_code=75\nstage=0.6.0\n");
  version("0.6.0");
  state({"0.5.5", "", "", {}});
  start();
  ASSERT_TRUE(logged("the new version is healthy and is now the current one"));
  expectState((State{"0.6.0", "0.5.5", "", {}}));
  EXPECT_EQ(lines_->Count("the bridge stopped by itself"), 0);
}

TEST_F(LauncherTest, AVersionIsDroppedOnceEvenWhenTheStateCannotBeWritten) {
  // Must come before the directory below, which would make this write fail too. The file goes on
  // naming 0.6.0 as pending, so only the launcher's own memory of dropped versions keeps the loop
  // from choosing it again for ever.
  state({"", "", "0.6.0", {}});                           // no program file for 0.6.0
  fs::create_directory(dir_.Path() / "update.json.tmp");  // every write fails
  start();
  ASSERT_TRUE(logged("the bridge was started"));
  ASSERT_TRUE(output_->WaitFor("fake bridge installed up\n"));
  EXPECT_EQ(lines_->Count("a version's executable is missing; it is dropped"), 1);
  EXPECT_EQ(lines_->Count("could not record a dropped version"), 1);
  EXPECT_EQ(lines_->Count({"the bridge was started", "(installed)"}), 1);
}

TEST_F(LauncherTest, AVersionOfTheWrongShapeIsNeverRun) {
  // "../x" would name data/x/quarnel, outside the versions folder.
  fs::create_directories(dir_.Path() / "x");
  fs::create_symlink(QUARNEL_FAKE_BRIDGE, dir_.Path() / "x" / "quarnel");
  std::ofstream(dir_.Path() / "update.json") << R"({"current":"../x","pending":"../x"})";
  start();
  ASSERT_TRUE(logged("the bridge was started"));
  // Current and pending are checked separately, and again at each load because the file is not
  // rewritten; two is therefore the least to expect.
  EXPECT_GE(lines_->Count({"WARN", "a version of the wrong shape", "../x"}), 2);
  EXPECT_EQ(lines_->Count({"the bridge was started", "(installed)"}), 1);
  stop();
  EXPECT_EQ(starts(), "installed launcher=1\ninstalled input ended\n");
}

TEST_F(LauncherTest, CancellingDuringATrialStopsTheChildByItsInputAndLeavesTheTrialOpen) {
  // Neither child becomes healthy: the launcher's own stop ends each trial.
  struct Case {
    std::string name;
    State state;
    std::string child;           // the stand-in's label
    std::string label;           // the version the log names
    // With no current download, 0.5.1 is recorded before the first start. With 0.5.0 current,
    // recording waits for the verdict, which a cancelled trial never gives.
    std::string installed_seen;  // a newly installed program's is written once its trial ends
  };
  const Case cases[] = {
      {"a pending version", {"", "", "0.6.0", {}}, "0.6.0", "0.6.0", "0.5.1"},
      {"the newly installed program",
       {"0.5.0", "", "", {}},
       "installed",
       "\"0.5.1 (installed)\"",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(dir_.Path() / "versions");
    fs::remove(dir_.Path() / "fake" / "starts");
    // The first case records 0.5.1; left in place, it would make the second launcher take the
    // program as already dealt with and skip the trial.
    fs::remove(dir_.Path() / "installed-version");
    lines_ = std::make_shared<LogLines>();
    ctx_ = base::Context::Background().WithCancel();
    version("0.5.0");
    version("0.6.0", "phase=running\n");
    steer("installed", "phase=running\n");
    state(c.state);
    start("0.5.1");
    ASSERT_TRUE(logged("the bridge was started"));
    // The output log is shared by both cases, but their labels differ, so the first child's line
    // cannot satisfy the second wait.
    ASSERT_TRUE(output_->WaitFor("fake bridge " + c.child + " up\n"));
    stop();
    EXPECT_EQ(starts(), c.child + " launcher=1\n" + c.child + " input ended\n");
    EXPECT_EQ(lines_->Count({"INFO", "the launcher stopped the bridge during its trial",
                             "version=" + c.label}),
              1);
    // The launcher stopped it: nothing stopped by itself, and nothing starts again.
    EXPECT_EQ(lines_->Count("ERROR"), 0);
    EXPECT_EQ(lines_->Count("started again"), 0);
    // The trial is neither passed nor failed: the next start of the launcher tries again.
    EXPECT_EQ(now(), c.state);
    EXPECT_EQ(installedSeen(data()), c.installed_seen);
  }
}

TEST_F(LauncherTest, AVersionThatCannotStartIsGivenUp) {
  struct Case {
    std::string name;
    bool pending;
    State after;
  };
  // A version on trial goes on the failed list; a current one is only cleared, and the installed
  // program runs in its place.
  const Case cases[] = {
      {"pending", true, {"", "", "", {"0.6.0"}}},
      {"current", false, {"", "", "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    lines_ = std::make_shared<LogLines>();
    ctx_ = base::Context::Background().WithCancel();
    fs::create_directories(dir_.Path() / "versions" / "0.6.0");
    // The file exists, so it passes the check for a missing executable and fails only when it is
    // started.
    std::ofstream(dir_.Path() / "versions" / "0.6.0" / "quarnel") << "not a program";
    state(c.pending ? State{"", "", "0.6.0", {}} : State{"0.6.0", "", "", {}});
    start();
    ASSERT_TRUE(logged("the bridge was started"));
    EXPECT_EQ(lines_->Count({"could not start the bridge", "versions/0.6.0/quarnel"}), 1);
    EXPECT_EQ(lines_->Count({"the bridge was started", "(installed)"}), 1);
    expectState(c.after);
  }
}

TEST_F(LauncherTest, AnInstalledProgramThatCannotStartIsTriedAgainAndAgain) {
  // There is nothing to fall back to here, so the launcher waits and retries the same program,
  // with the wait growing each time.
  start("0.5.1", dir_.File("no-such-program"));
  ASSERT_TRUE(logged("could not start the bridge", 3));
  stop();
  EXPECT_EQ(lines_->Count("the bridge was started"), 0);
}

TEST_F(LauncherTest, ANewerInstalledProgramIsTriedBeforeTheDownload) {
  // A healthy trial ends at the first good probe, so its time only bounds how long the
  // program may take to answer (longer under a sanitizer); the other runs the whole time.
  struct Case {
    std::string name;
    std::string installed_config;
    base::Duration trial;
    State after;
  };
  // A healthy program clears current and keeps 0.5.0 as previous. One that reports 0.4.0 fails,
  // which leaves the state as it was: an installed version is not put on the failed list.
  const Case cases[] = {
      {"healthy", "", 20s, {"", "0.5.0", "", {}}},
      {"not healthy", "version=0.4.0\n", 600ms, {"0.5.0", "", "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trial_ = c.trial;
    TearDown();
    fs::remove_all(dir_.Path() / "versions");
    fs::remove(dir_.Path() / "installed-version");
    lines_ = std::make_shared<LogLines>();
    ctx_ = base::Context::Background().WithCancel();
    version("0.5.0");
    steer("installed", c.installed_config);
    state({"0.5.0", "", "", {}});
    start("0.5.1");
    ASSERT_TRUE(logged("a newer version was installed; it is tried before"));
    // The launcher writes this file last, after any change to the state and whatever the verdict,
    // so its appearance means the trial is over.
    ASSERT_TRUE(quarnel::testing::Eventually([&] { return installedSeen(data()) == "0.5.1"; }));
    expectState(c.after);
  }
  // After the failed trial, 0.5.0 runs again.
  ASSERT_TRUE(logged("the bridge was started", 2));
  EXPECT_EQ(lines_->Count({"the bridge was started", "version=0.5.0"}), 1);
}

TEST_F(LauncherTest, APendingVersionOlderThanANewInstallIsSetAside) {
  // With its program file present, 0.5.0 can only be passed over because of its age, not as a
  // missing executable.
  version("0.5.0");
  state({"", "", "0.5.0", {}});
  start("0.5.1");
  ASSERT_TRUE(logged("the bridge was started"));
  EXPECT_EQ(lines_->Count("the downloaded version waiting for its trial is set aside"), 1);
  // Being set aside is no failure: pending is emptied and the failed list stays empty.
  expectState(State{});
  EXPECT_EQ(lines_->Count({"the bridge was started", "(installed)", "\"on trial\"=false"}), 1);
}

}  // namespace
}  // namespace quarnel::update
