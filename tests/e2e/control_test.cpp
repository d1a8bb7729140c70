// A running bridge driven through its control channel by the commands of a second process, and
// the ways `run` stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <string>

#include "control/client.h"
#include "e2e/road.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::Eventually;

class ControlTest : public ::testing::Test {
 protected:
  // Waits until `quarnel status` shows the text.
  bool statusShows(const std::string& what) {
    return Eventually([&] { return Has(bridge_.Tell("status").out, what); }, 15s, 50ms);
  }

  Shop shop_;
  Bridge bridge_;
};

TEST_F(ControlTest, AnUnpairedBridgeSaysSoAndStopsOnTerminate) {
  auto run = bridge_.Run();
  ASSERT_TRUE(run->WaitForErr("this bridge is not paired with a shop yet; waiting for a pairing"));
  ASSERT_TRUE(statusShows("\"phase\": \"unpaired\"")) << run->Err();
  const Ran status = bridge_.Tell("status");
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out.substr(0, status.out.find("\"since\"")),
            "{\n  \"product\": \"Quarnel\",\n  \"version\": \"0.5.1\",\n  \"phase\": "
            "\"unpaired\",\n  ");
  EXPECT_EQ(status.out.substr(status.out.size() - 4), "\"\n}\n");  // `since` is last

  const Ran found = bridge_.Tell("found");
  EXPECT_EQ(found.code, 0);
  EXPECT_TRUE(Has(found.out, "\"notSearching\": \"this bridge is not paired with a shop"))
      << found.out;
  EXPECT_TRUE(Has(found.out, "\"printers\": []")) << found.out;

  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_TRUE(Has(run->Err(), "msg=\"the bridge is stopping\""));
}

TEST_F(ControlTest, FoundShowsWhatTheRunningBridgesSearchFoundLast) {
  quarnel::testing::TempDir serial("e2e-serial-XXXXXX");
  std::filesystem::create_symlink("/dev/null", serial.Path() / "COM3");
  ASSERT_EQ(bridge_.Pair(shop_.Origin()).code, 0);
  auto run = bridge_.Run({{"QUARNEL_SERIAL_DIR", serial.Path().string()}});
  Ran found;
  ASSERT_TRUE(Eventually(
      [&] {
        found = bridge_.Tell("found");
        return Has(found.out, "\"address\": \"COM3\"");
      },
      15s, 50ms))
      << found.out << run->Err();
  EXPECT_TRUE(Has(found.out, "{\n  \"as\": {\n    \"user\": ")) << found.out;
  EXPECT_TRUE(Has(found.out, "\"at\": ")) << found.out;
  EXPECT_FALSE(Has(found.out, "\"notSearching\"")) << found.out;
  EXPECT_FALSE(Has(found.out, "\"sweptAt\"")) << found.out;  // the sweep is off in tests
  // Logged just after the result that `found` reads is kept.
  EXPECT_TRUE(run->WaitForErr("msg=\"searched for printers")) << run->Err();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0);
}

TEST_F(ControlTest, DisableEnableAndRestartInTheSameProcessWithoutLeaks) {
  ASSERT_EQ(bridge_.Pair(shop_.Origin()).code, 0);
  auto run = bridge_.Run();
  ASSERT_TRUE(statusShows("\"link\": \"connected\"")) << run->Err();
  // The bridge closes its side of a command's connection when it has seen that connection end,
  // which may be after the command has ended: descriptors are counted once it holds no such
  // socket. One that is still open then, counted against the same state, is a leak.
  ASSERT_TRUE(Eventually([&] { return run->SocketsSettled(); }, 15s)) << run->Err();
  const int descriptors = run->OpenDescriptors();

  for (int cycle = 1; cycle <= 3; ++cycle) {
    const Ran off = bridge_.Tell("disable");
    EXPECT_EQ(off.code, 0) << off.err;
    EXPECT_TRUE(Has(off.out, "\"phase\": \"disabled\"")) << off.out;
    EXPECT_FALSE(Has(off.out, "\"link\"")) << off.out;

    const Ran on = bridge_.Tell("enable");
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_TRUE(Has(on.out, "\"phase\": \"running\"")) << on.out;

    const Ran restart = bridge_.Tell("restart");
    EXPECT_EQ(restart.code, 0);
    EXPECT_EQ(restart.out, "restart requested\n");
    ASSERT_TRUE(run->WaitForErr("the bridge is restarting", cycle)) << run->Err();
    // The whole start-up again, in the same process, the store reopened.
    ASSERT_TRUE(run->WaitForErr("the pairing was read", cycle + 1)) << run->Err();
    ASSERT_TRUE(statusShows("\"link\": \"connected\"")) << run->Err();
    EXPECT_EQ(run->Wait(0ms), std::nullopt);
    // The state counted at the start, which a leak never reaches (the check below says by how
    // much); a connection's wake-up descriptor is closed right after its socket.
    Eventually([&] { return run->SocketsSettled() && run->OpenDescriptors() == descriptors; }, 15s);
    EXPECT_EQ(run->OpenDescriptors(), descriptors) << "cycle " << cycle << "\n" << run->Err();
  }

  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  // Counted once it has ended, when all it wrote has been read: a line it wrote before an
  // answer may not have been read here when the answer comes.
  EXPECT_EQ(run->CountErr("the bridge is working"), 1 + 2 * 3);
  EXPECT_EQ(run->CountErr("level=ERROR"), 0) << run->Err();
}

TEST_F(ControlTest, UnderTheLauncherTheEndOfStandardInputStopsTheBridge) {
  auto run = bridge_.Run({{"QUARNEL_LAUNCHER", "1"}}, Stdin::kPipe);
  ASSERT_TRUE(run->WaitForErr("waiting for a pairing")) << run->Err();
  run->CloseStdin();
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  EXPECT_TRUE(Has(run->Err(), "msg=\"the bridge is stopping\""));
}

// A stop that comes while the bridge is still starting (its store being opened and brought up
// to date) is an orderly stop all the same.
TEST_F(ControlTest, AStopDuringStartUpEndsWithZero) {
  {
    SCOPED_TRACE("standard input already at its end under the launcher");
    auto run = bridge_.Run({{"QUARNEL_LAUNCHER", "1"}}, Stdin::kNull);
    EXPECT_EQ(run->Wait(), 0) << run->Err();
    EXPECT_TRUE(Has(run->Err(), "level=INFO msg=\"the bridge is stopping\"")) << run->Err();
    EXPECT_FALSE(Has(run->Err(), "level=ERROR")) << run->Err();
  }
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "terminated at once, on a new data directory" : "on an existing one");
    if (fresh) std::filesystem::remove_all(bridge_.DataDir());
    auto run = bridge_.Run();
    ASSERT_TRUE(run->WaitForBlocked(SIGTERM)) << run->Err();
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0) << run->Err();
    EXPECT_TRUE(Has(run->Err(), "level=INFO msg=\"the bridge is stopping\"")) << run->Err();
    EXPECT_FALSE(Has(run->Err(), "level=ERROR")) << run->Err();
  }
}

// A program started with standard input closed gets /dev/null there, so that no descriptor it
// opens itself (the signal descriptor first of all) is taken for its input.
TEST_F(ControlTest, AClosedStandardInputBecomesDevNull) {
  {
    SCOPED_TRACE("by hand");
    auto run = bridge_.Run({}, Stdin::kClosed);
    ASSERT_TRUE(run->WaitForErr("waiting for a pairing")) << run->Err();
    EXPECT_EQ(run->Descriptor(0), "/dev/null");
    run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0) << run->Err();
  }
  {
    SCOPED_TRACE("under the launcher, where an input at its end stops the bridge");
    auto run = bridge_.Run({{"QUARNEL_LAUNCHER", "1"}}, Stdin::kClosed);
    if (run->WaitForBlocked(SIGTERM)) run->Signal(SIGTERM);
    EXPECT_EQ(run->Wait(), 0) << run->Err();
    EXPECT_TRUE(Has(run->Err(), "level=INFO msg=\"the bridge is stopping\"")) << run->Err();
  }
}

// Two restarts asked for one right after the other, as a tray does when its menu is clicked
// twice: the channel stays open through the restart, so both are answered. (That the second is
// the same restart when it comes while the first is under way is shown where the test can hold
// the next start-up back; here the start-up may be done before the second request comes.)
TEST_F(ControlTest, TwoRestartsInQuickSuccessionAreBothAnswered) {
  ASSERT_EQ(bridge_.Pair(shop_.Origin()).code, 0);
  auto run = bridge_.Run();
  ASSERT_TRUE(statusShows("\"link\": \"connected\"")) << run->Err();
  const control::Client tray = control::NewClient(bridge_.Control());
  const base::Context ctx = base::Context::Background();
  const base::Status first = tray.Restart(ctx);
  const base::Status second = tray.Restart(ctx);
  EXPECT_TRUE(first.Ok()) << first.Text();
  EXPECT_TRUE(second.Ok()) << second.Text();
  boost::json::value doc;
  const base::Status read = tray.Status(ctx, control::DecodeJson(&doc));
  EXPECT_TRUE(read.Ok()) << read.Text();

  ASSERT_TRUE(run->WaitForErr("the bridge is restarting")) << run->Err();
  ASSERT_TRUE(statusShows("\"link\": \"connected\"")) << run->Err();
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  EXPECT_EQ(run->CountErr("level=ERROR"), 0) << run->Err();
}

TEST_F(ControlTest, ABridgeThatCannotStartEndsWithOne) {
  ASSERT_EQ(bridge_.Pair(shop_.Origin()).code, 0);
  // A data directory whose place is taken by a file.
  const Ran failed = RunToEnd(
      {QuarnelBin(), "run", "--data-dir", bridge_.DataDir() + "/bridge.db", "--control", ""},
      bridge_.Environment());
  EXPECT_EQ(failed.code, 1);
  EXPECT_TRUE(Has(failed.err, "level=ERROR msg=\"the bridge stopped\" error=\"data directory "))
      << failed.err;
}

}  // namespace
}  // namespace quarnel::e2e
