/*
 * Runs real system programs through `RunProgram` and checks the output and status of those that
 * end, and the error text of those that cannot start, overrun their limit or are cancelled. A
 * table covers the plain endings, and the tests after it take the harder cases of pipes and stops.
 * Limits are set well apart from how long the programs sleep, so a wait on the wrong thing shows
 * up as a different result.
 */
#include "base/run_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>

namespace quarnel::base {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

TEST(RunProgramTest, EndsAndOutput) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    RunOptions options;
    std::string output;
    std::string check;
  };
  const Case cases[] = {
      {"success", "/bin/true", {}, {}, "", ""},
      {"exit status", "/bin/sh", {"-c", "exit 7"}, {}, "", "/bin/sh exited with status 7"},
      {"signal", "/bin/sh", {"-c", "kill -9 $$"}, {}, "", "/bin/sh was killed by signal 9"},
      // Arguments reach the program whole: nothing reads them as a shell would.
      {"no shell", "printf", {"%s|", "a b", "$HOME", ";x"}, {}, "a b|$HOME|;x|", ""},
      {"errors with the output", "/bin/sh", {"-c", "echo out; echo err >&2"}, {}, "out\nerr\n", ""},
      {"errors discarded",
       "/bin/sh",
       {"-c", "echo out; echo err >&2"},
       {.with_errors = false},
       "out\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = RunProgram(Context::Background(), c.program, c.args, c.options);
    ASSERT_TRUE(ran.Ok()) << ran.Err().Text();
    EXPECT_EQ(ran->output, c.output);
    EXPECT_EQ(ran->Check().Text(), c.check);
  }
}

TEST(RunProgramTest, OutputIsCappedAndReadToTheEnd) {
  // A million bytes exceed both the 65536 kept and what a pipe holds by default, so the program
  // ends normally only if the reader goes on emptying the pipe past the cap.
  auto ran = RunProgram(Context::Background(), "/bin/sh", {"-c", "head -c 1000000 /dev/zero"});
  ASSERT_TRUE(ran.Ok()) << ran.Err().Text();
  EXPECT_EQ(ran->output.size(), Ran::kMaxOutput);
  EXPECT_EQ(ran->Check().Text(), "");
}

TEST(RunProgramTest, AProgramThatLeavesItsOutputToAChildIsNotWaitedForPastItsEnd) {
  // The background sleep inherits the pipe's write end, so the output has no end for 30 seconds,
  // and waiting for that would hit the 20-second limit. `echo $!` passes on its process id for the
  // kill below.
  auto ran =
      RunProgram(Context::Background(), "/bin/sh", {"-c", "sleep 30 & echo $!"}, {.limit = 20s});
  ASSERT_TRUE(ran.Ok()) << ran.Err().Text();
  EXPECT_TRUE(ran->Check().Ok());
  ::kill(std::stoi(ran->output), SIGKILL);
}

TEST(RunProgramTest, NotStartedTimedOutAndStopped) {
  // Only the start of the text is compared, as the reason after it is the system's own wording.
  EXPECT_THAT(RunProgram(Context::Background(), "/no/such/program", {}).AsStatus().Text(),
              StartsWith("/no/such/program could not be started: "));
  EXPECT_THAT(RunProgram(Context::Background(), "no-such-program-on-path", {}).AsStatus().Text(),
              StartsWith("no-such-program-on-path could not be started: "));
  EXPECT_EQ(RunProgram(Context::Background(), "sleep", {"30"}, {.limit = 100ms}).AsStatus().Text(),
            "sleep did not end within 100ms");

  const Context ctx = Context::Background().WithCancel();
  // The cancel may land before or after the program starts; `RunProgram` looks at the context on
  // every round, so the error is the same.
  std::thread cancel([&] { ctx.Cancel(); });
  EXPECT_EQ(RunProgram(ctx, "sleep", {"30"}, {.limit = 60s}).AsStatus().Text(),
            "sleep was stopped: context canceled");
  cancel.join();
}

}  // namespace
}  // namespace quarnel::base
