// One data directory, one bridge: a second bridge started on a data directory that a bridge
// uses is refused, naming the process that uses it; and what `pair` does meanwhile.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "e2e/road.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class DataDirTest : public ::testing::Test {
 protected:
  std::string refusal(pid_t pid) const {
    return "the data directory " + bridge_.DataDir() + " is in use by another bridge (process " +
           std::to_string(pid) + "); one data directory serves one bridge at a time";
  }
  // `quarnel <command...> --data-dir D --control <a free address>`.
  Ran second(std::vector<std::string> command) const {
    std::vector<std::string> argv = {QuarnelBin()};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {"--data-dir", bridge_.DataDir(), "--control",
                             "127.0.0.1:" + std::to_string(FreePort())});
    return RunToEnd(argv, bridge_.Environment());
  }

  Shop shop_;
  Bridge bridge_;
};

TEST_F(DataDirTest, ASecondBridgeIsRefusedWithTheFirstOnesProcess) {
  auto first = bridge_.Run();
  ASSERT_TRUE(first->WaitForErr("waiting for a pairing")) << first->Err();
  const std::string why = refusal(first->Pid());
  for (const std::string command : {"run", "launch"}) {
    SCOPED_TRACE(command);
    const Ran ran = second({command});
    EXPECT_EQ(ran.code, 1) << ran.err;
    const std::string stopped = command == "run" ? "the bridge stopped" : "the launcher stopped";
    EXPECT_TRUE(Has(ran.err, "level=ERROR msg=\"" + stopped + "\" error=\"" + why)) << ran.err;
  }
  {
    SCOPED_TRACE("service run");
    const Ran ran = second({"service", "run"});
    EXPECT_EQ(ran.code, 1) << ran.err;
    const std::string log = readFile(bridge_.DataDir() + "/bridge.log");
    EXPECT_TRUE(Has(log, "msg=\"the launcher stopped by itself\" error=\"" + why)) << log;
  }
  // The first one was left alone.
  EXPECT_EQ(first->Wait(0ms), std::nullopt);
  EXPECT_EQ(bridge_.Tell("status").code, 0);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Err();
}

// The launcher holds the data directory for the bridges it starts: its child runs, and a
// bridge started by hand beside it is refused, naming the launcher.
TEST_F(DataDirTest, TheLauncherHoldsItForItsChild) {
  Process launcher({QuarnelBin(), "launch", "--data-dir", bridge_.DataDir(), "--control",
                    bridge_.Control()},
                   bridge_.Environment());
  ASSERT_TRUE(launcher.WaitForErr("waiting for a pairing")) << launcher.Err();
  const Ran ran = second({"run"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_TRUE(Has(ran.err, refusal(launcher.Pid()))) << ran.err;
  EXPECT_EQ(bridge_.Tell("status").code, 0);
  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(45s), 0) << launcher.Err();
  EXPECT_EQ(launcher.CountErr("the bridge stopped by itself"), 0) << launcher.Err();
}

// A bridge that runs unpaired reads a pairing by itself, so `pair` pairs it; one that holds a
// pairing reads no other until it starts again, so `pair` is refused and changes nothing.
TEST_F(DataDirTest, PairPairsARunningBridgeOnlyWhenItHasNoPairing) {
  auto run = bridge_.Run();
  ASSERT_TRUE(run->WaitForErr("waiting for a pairing")) << run->Err();
  const Ran first = bridge_.Pair(shop_.Origin());
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_TRUE(run->WaitForErr("the pairing was read", 1, 10s)) << run->Err();
  // Sealed anew at every pairing.
  const std::string token_sql = "SELECT hex(value) FROM setting WHERE name = 'bridge.token'";
  const std::string token = bridge_.Scalar(token_sql);
  ASSERT_NE(token, "");

  const Ran again = bridge_.Pair(shop_.Origin());
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "pairing failed: a bridge runs on " + bridge_.DataDir() + " (process " +
                           std::to_string(run->Pid()) +
                           ") with the pairing it holds, and would go on with it: stop that "
                           "bridge, pair, then start it again\n");
  EXPECT_EQ(bridge_.Scalar(token_sql), token);

  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
  // Once it stopped, a new pairing is the user's to make.
  EXPECT_EQ(bridge_.Pair(shop_.Origin()).code, 0);
  EXPECT_NE(bridge_.Scalar(token_sql), token);
}

}  // namespace
}  // namespace quarnel::e2e
