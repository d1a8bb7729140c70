/*
 * Drives `StatusWatch` with hand-made health tables and records what its tell callback receives.
 * Each test keeps one watch over several looks, because what a look tells depends on the states
 * remembered from the looks before. One test follows changes, a removal and a return with a
 * callback that succeeds; the other has a callback that fails, and counts the calls and the log
 * lines.
 */
#include "pages/printer_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_lines.h"

namespace quarnel::pages {
namespace {

using Table = std::map<std::string, printers::Health>;

printers::Health Health(std::string reach, std::string paper = "ok", std::string cover = "closed") {
  return {.reach = std::move(reach),
          .status = {.paper = std::move(paper), .cover = std::move(cover)}};
}

// Each look after the ones before it, and the printers it tells, as "id reach paper cover".
TEST(StatusWatchTest, TellsEachChangeOnce) {
  struct Step {
    std::string what;
    Table table;
    std::vector<std::string> told;
  };
  // The steps build on each other and must stay in this order. The last one gives p2 the very
  // state it had before its removal, so it is told only because the look in between erased p2 from
  // the remembered states.
  const std::vector<Step> steps = {
      {"the first look tells every printer",
       {{"p1", Health("reachable")}, {"p2", Health("unknown", "unknown", "unknown")}},
       {"p1 reachable ok closed", "p2 unknown unknown unknown"}},
      {"the same states again tell nothing",
       {{"p1", Health("reachable")}, {"p2", Health("unknown", "unknown", "unknown")}},
       {}},
      {"only the changed printer is told",
       {{"p1", Health("reachable", "low")}, {"p2", Health("unknown", "unknown", "unknown")}},
       {"p1 reachable low closed"}},
      {"a removed printer is told nothing", {{"p1", Health("reachable", "low")}}, {}},
      {"a printer that comes back is told again",
       {{"p1", Health("reachable", "low")}, {"p2", Health("unknown", "unknown", "unknown")}},
       {"p2 unknown unknown unknown"}},
  };
  std::vector<std::string> told;
  StatusWatch watch(
      [&](const lan::PrinterState& s) {
        told.push_back(s.id + " " + s.reach + " " + s.paper + " " + s.cover);
        return base::OkStatus();
      },
      base::Logger::Discard());
  for (const Step& step : steps) {
    told.clear();
    watch.Look(step.table);
    EXPECT_EQ(told, step.told) << step.what;
  }
}

TEST(StatusWatchTest, AFailedTellWaitsForTheNextChange) {
  auto lines = std::make_shared<quarnel::testing::LogLines>();
  int tells = 0;
  StatusWatch watch(
      [&](const lan::PrinterState&) {
        ++tells;
        return base::Status(base::Error("the local hub is closed"));
      },
      quarnel::testing::LoggerTo(lines));
  watch.Look({{"p1", Health("reachable")}});
  watch.Look({{"p1", Health("reachable")}});
  EXPECT_EQ(tells, 1);
  EXPECT_EQ(lines->Count("level=WARN msg=\"could not tell the pages a printer's new state\" "
                         "printer=p1 error=\"the local hub is closed\""),
            1)
      << lines->All();
  // The failed state was already remembered as told, so repeating `reachable` left the count at 1;
  // only a different state brings the second call.
  watch.Look({{"p1", Health("unreachable")}});
  EXPECT_EQ(tells, 2);
}

}  // namespace
}  // namespace quarnel::pages
