// The harness's processes themselves: a descendant that outlives the program and keeps its
// output open (a daemon, a stuck child) must not keep a test, the demo or the benchmark waiting.
#include "e2e/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;

// Whether `pid` runs still: it is there, and not a zombie that nobody reaped yet.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

TEST(ProcessTest, ADescendantHoldingTheOutputHoldsUpNeitherWaitNorTheEnd) {
  struct Case {
    const char* name;
    // The shell's last step: it ends by itself after its output, or runs on until the
    // Process kills it.
    const char* then;
    bool waited;
  };
  const Case cases[] = {
      {"ended by itself", "", true},
      {"killed as the Process ends", "; exec sleep 60", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The background sleep keeps both pipes; more than a pipe holds goes to standard error,
    // so that some of it is still in the pipe when the shell ends.
    const std::string script =
        std::string("sleep 30 & echo $!; head -c 300000 /dev/zero | tr '\\0' x >&2") + c.then;
    pid_t holder = -1;
    {
      Process p({"/bin/sh", "-c", script}, {});
      const std::optional<std::string> first = p.FirstLine(15s);
      ASSERT_TRUE(first) << p.Err();
      holder = std::stoi(*first);
      if (c.waited) {
        EXPECT_EQ(p.Wait(), 0);
        EXPECT_EQ(p.Out(), *first + "\n");
        EXPECT_EQ(p.Err(), std::string(300000, 'x'));
      } else {
        ASSERT_TRUE(p.WaitForErr(std::string(300000, 'x')));
      }
    }
    // Nothing waited for the sleep to end.
    EXPECT_TRUE(running(holder)) << "the sleep had ended";
    ::kill(holder, SIGKILL);
  }
}

}  // namespace
}  // namespace quarnel::e2e
