/*
 * Checks the exact text of log lines and when a line is written at all. A logger gets a fixed
 * clock in place of the real one and a sink that keeps its lines in memory, so a whole line can be
 * compared with a literal. The time is written in the local zone, so tests that compare it name a
 * zone first. Quoting is checked through Format alone, the rest through the logging calls.
 */
#include "base/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <thread>

#include "support/zone_scope.h"

namespace quarnel::base {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ZoneScope;

// Keeps every line written.
class MemorySink : public LogSink {
 public:
  // Copies the line, since the view points into a string local to Log that is gone once Log
  // returns. It takes no lock of its own: the logger calls it under the mutex its copies share.
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

// 2026-12-15T05:01:02.345Z
const WallTime kAt = FromUnixMillis(1797310862345);

Logger fixedLogger(std::shared_ptr<MemorySink> sink) {
  return Logger(std::move(sink), [] { return kAt; });
}

TEST(LoggerTest, WritesTimeWithZoneOffset) {
  struct Case {
    const char* zone;
    std::string time;
  };
  const Case cases[] = {
      {"UTC", "2026-12-15T05:01:02.345Z"},
      {"Europe/Athens", "2026-12-15T07:01:02.345+02:00"},
      {"America/St_Johns", "2026-12-15T01:31:02.345-03:30"},
  };
  for (const Case& c : cases) {
    ZoneScope zone(c.zone);
    auto sink = std::make_shared<MemorySink>();
    fixedLogger(sink).Warn("the printer is out of paper", {{"printer", "p1"}});
    EXPECT_THAT(sink->lines, ::testing::ElementsAre("time=" + c.time +
                                                    " level=WARN msg=\"the printer is out of "
                                                    "paper\" printer=p1\n"))
        << c.zone;
  }
}

TEST(LoggerTest, MillisecondsAreAlwaysThreeDigits) {
  ZoneScope zone("UTC");
  auto sink = std::make_shared<MemorySink>();
  // 999 microseconds stay below one millisecond, so the text is cut to .000 rather than rounded up
  // to .001, and the zeros are still written.
  Logger(sink, [] { return FromUnixMillis(1797310862000) + 999us; }).Info("x");
  EXPECT_THAT(sink->lines,
              ::testing::ElementsAre("time=2026-12-15T05:01:02.000Z level=INFO msg=x\n"));
}

TEST(LoggerTest, QuotesOnlyWhatNeedsIt) {
  ZoneScope zone("UTC");
  struct Case {
    Attr attr;
    std::string want;
  };
  // A backslash alone does not cause quoting, so C:\data stays bare. A list is judged as one
  // finished text: [a b c] holds blanks and is quoted whole, while [one] and [] are not.
  const Case cases[] = {
      {{"k", "bare"}, "k=bare"},
      {{"k", ""}, R"(k="")"},
      {{"k", "two words"}, R"(k="two words")"},
      {{"k", "a=b"}, R"(k="a=b")"},
      {{"k", "say \"x\""}, R"(k="say \"x\"")"},
      {{"k", "C:\\data"}, R"(k=C:\data)"},
      {{"k", "line\nend"}, R"(k="line\nend")"},
      {{"k", "\u00a0"}, R"(k="\u00a0")"},
      {{"k", "bad\xff"}, R"(k="bad\xff")"},
      {{"k", "Αθήνα"}, "k=Αθήνα"},
      {{"my key", "v"}, R"("my key"=v)"},
      {{"k", std::int64_t{-42}}, "k=-42"},
      {{"k", 7u}, "k=7"},
      {{"k", true}, "k=true"},
      {{"k", 1500ms}, "k=1.5s"},
      {{"k", Error("dial tcp: connection refused")}, R"(k="dial tcp: connection refused")"},
      {{"k", std::vector<std::string>{"a", "b", "c"}}, R"(k="[a b c]")"},
      {{"k", std::vector<std::string>{"one"}}, "k=[one]"},
      {{"k", std::vector<std::string>{}}, "k=[]"},
  };
  for (const Case& c : cases) {
    // Format does not look at the sink, so a null one is enough here; Log would return before
    // formatting.
    EXPECT_EQ(fixedLogger(nullptr).Format(Level::kInfo, "m", {c.attr}),
              "time=2026-12-15T05:01:02.345Z level=INFO msg=m " + c.want);
  }
}

TEST(LoggerTest, KeepsCallersOrderAndDropsDebug) {
  ZoneScope zone("UTC");
  auto sink = std::make_shared<MemorySink>();
  Logger log = fixedLogger(sink);
  log.Debug("hidden", {{"a", 1}});
  log.Error("failed", {{"z", 1}, {"a", 2}, {"m", 3}});
  log.Log(Level::kInfo, "");
  EXPECT_THAT(sink->lines, ::testing::ElementsAre(
                               "time=2026-12-15T05:01:02.345Z level=ERROR msg=failed z=1 a=2 m=3\n",
                               "time=2026-12-15T05:01:02.345Z level=INFO msg=\"\"\n"));
}

// A logger without a sink builds no line: not even the clock is read.
TEST(LoggerTest, WithoutSinkFormatsNothing) {
  int clock_reads = 0;
  Logger log(nullptr, [&] {
    ++clock_reads;
    return kAt;
  });
  // Error passes the level check, so only the null sink can stop this record.
  log.Error("failed", {{"a", 1}});
  Logger::Discard().Error("failed", {{"a", 1}});
  EXPECT_EQ(clock_reads, 0);
}

TEST(LoggerTest, CopiesShareOneSinkAndLinesStayWhole) {
  auto sink = std::make_shared<MemorySink>();
  Logger log = fixedLogger(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = log, t] {
      for (int i = 0; i < 100; ++i) copy.Info("line", {{"t", t}, {"i", i}});
    });
  }
  // All threads must end before the lines are read, because reading them takes no lock.
  for (auto& thread : threads) thread.join();
  // 4 threads with 100 records each give 400 lines; a lost one would show here, a mixed one in the
  // pattern below.
  ASSERT_EQ(sink->lines.size(), 400u);
  for (const std::string& line : sink->lines) {
    EXPECT_THAT(line, ::testing::MatchesRegex("time=.* level=INFO msg=line t=[0-3] i=[0-9]+\n"));
  }
}

}  // namespace
}  // namespace quarnel::base
