// A step of the PC's wall clock while the bridge runs, as the time sync or the staff make one:
// the bridge runs on a wall clock of its own (tests/fakes/wall_clock), stepped back by two
// minutes in a quiet moment and then forward by an hour, and its schedules go on as before. The
// server's jobs print and are reported within seconds, the server rounds, the heartbeats and the
// printer's status checks keep their rhythm, and the bridge logs no stop of its own. The rhythm is
// measured on this test's steady clock, as the fakes saw the calls arrive: the bridge's log
// stamps are of its stepped clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "e2e/road.h"
#include "fakes/escpos/fake_printer.h"
#include "fakes/wall_clock/wall_clock_step.h"
#include "support/eventually.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakePrinter;
using fakes::ShopRoute;
using fakes::SteppedWallClock;
using quarnel::testing::Eventually;
using Steady = std::chrono::steady_clock;

// The bridge's periods: the server rounds every poll interval (the sync names the shortest it
// takes), the heartbeat and the printer's status check every 30 s. A gap of three periods is a
// schedule that stopped; a loaded machine stays well within it.
constexpr int kPollSeconds = 5;
constexpr auto kRoundEvery = std::chrono::seconds(kPollSeconds);
constexpr auto kHeartbeatEvery = 30s;
constexpr auto kStatusEvery = 30s;
constexpr int kStopped = 3;
// A job the shop offers is printed and reported within this: the next round leases it.
constexpr auto kJobWithin = 15s;

// The text of the line of a stop of the bridge's own (src/peers/own_stops.cpp), which it must
// not log: it ran all along.
constexpr char kOwnStop[] = "this bridge did not run for a while";
constexpr char kRoundFailed[] = "could not finish a round with the API";

// Whether a printer connection only asked the printer's status (real-time questions, DLE EOT n).
bool statusOnly(const FakePrinter::Bytes& got) {
  if (got.empty() || got.size() % 3 != 0) return false;
  for (std::size_t i = 0; i < got.size(); i += 3) {
    if (got[i] != 0x10 || got[i + 1] != 0x04) return false;
  }
  return true;
}

// The longest span between two of `times` (in order), and from the last to `until`.
Steady::duration longestGap(const std::vector<Steady::time_point>& times,
                            Steady::time_point until) {
  Steady::duration longest{0};
  for (std::size_t i = 1; i < times.size(); ++i)
    longest = std::max(longest, times[i] - times[i - 1]);
  if (!times.empty()) longest = std::max(longest, until - times.back());
  return longest;
}

std::string inMs(Steady::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

class ClockStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.SetPrinters({{"p1", printer_.Addr()}}, kPollSeconds);
    const Ran paired = bridge_.Pair(shop_.Origin());
    ASSERT_EQ(paired.code, 0) << paired.err;
    run_ = bridge_.Run(clock_.Environment());
  }

  // When each call of `route` reached the shop.
  std::vector<Steady::time_point> arrivals(ShopRoute route) {
    std::vector<Steady::time_point> out;
    for (const auto& r : shop_.Fake().Requests(route)) out.push_back(r.at);
    return out;
  }
  // When each status check reached the printer.
  std::vector<Steady::time_point> statusChecks() const {
    std::vector<Steady::time_point> out;
    for (std::size_t i = 0; i < printer_.Connections(); ++i) {
      if (statusOnly(printer_.Received(i))) out.push_back(printer_.AcceptedAt(i));
    }
    return out;
  }
  static bool anyAfter(const std::vector<Steady::time_point>& times, Steady::time_point t) {
    return !times.empty() && times.back() > t;
  }

  // The shop offers a job, which must be printed and reported within seconds.
  void offerJob(const std::string& id) {
    const std::string text = "\x1b@" + id + " from the shop\n";
    const base::Bytes bytes(text.begin(), text.end());
    const std::size_t reports = shop_.Reports().size();
    shop_.Offer({{id, "p1", static_cast<std::int64_t>(++seq_), bytes, ""}});
    EXPECT_TRUE(shop_.WaitReports(reports + 1, kJobWithin))
        << id << " was not reported within " << inMs(kJobWithin);
    if (shop_.Reports().size() <= reports) return;
    EXPECT_TRUE(shop_.Reports().back().ack) << shop_.Reports().back().body;
    EXPECT_EQ(shop_.Reports().back().job, id);
    EXPECT_TRUE(Eventually([&] {
      const FakePrinter::Bytes all = printer_.AllReceived();
      return std::search(all.begin(), all.end(), bytes.begin(), bytes.end()) != all.end();
    }));
  }

  // Waits for a quiet moment: the bridge between two rounds, nothing printing, once the shop has
  // heard nothing from it for a second. A step within a round would come before the next wait
  // is set, which is no test of the waits.
  void quiet() {
    ASSERT_TRUE(Eventually(
        [&] {
          const auto requests = shop_.Fake().Requests();
          return !requests.empty() && Steady::now() - requests.back().at >= 1s;
        },
        30s, 50ms));
  }

  // In a quiet moment steps the clock, offers a job, and waits until a heartbeat and a status
  // check have come after the step (at most three periods, after which the gaps below tell that
  // they stopped). The job's lease is logged at a time of the stepped clock: the bridge runs on
  // it, or none of this would test a step.
  void stepAndWatch(std::chrono::nanoseconds by, const std::string& job) {
    ASSERT_NO_FATAL_FAILURE(quiet());
    const Steady::time_point stepped = Steady::now();
    clock_.Step(by);
    const auto stepped_to = clock_.Now();
    offerJob(job);
    const std::string leased = "msg=leased job=" + job;
    ASSERT_TRUE(run_->WaitForErr(leased)) << run_->Err();
    const std::string line = LastLineWith(run_->Err(), leased);
    EXPECT_TRUE(clock_.LoggedSince(line, stepped_to))
        << line << "\nis not of the bridge's clock, " << inMs(clock_.Offset())
        << " from the machine's";
    (void)Eventually([&] { return anyAfter(arrivals(ShopRoute::kHeartbeat), stepped); },
                     kStopped * kHeartbeatEvery, 100ms);
    (void)Eventually([&] { return anyAfter(statusChecks(), stepped); }, kStopped * kStatusEvery,
                     100ms);
  }

  SteppedWallClock clock_;
  Shop shop_;
  FakePrinter printer_;
  Bridge bridge_;
  std::unique_ptr<Process> run_;
  int seq_ = 0;
};

TEST_F(ClockStepTest, StepsBackAndForwardStopNoScheduleAndLogNoStop) {
  // The bridge at work: a job printed, a heartbeat and a status check.
  offerJob("before");
  ASSERT_TRUE(Eventually([&] { return !arrivals(ShopRoute::kHeartbeat).empty(); }, 15s))
      << run_->Err();
  ASSERT_TRUE(Eventually([&] { return !statusChecks().empty(); }, 15s)) << run_->Err();

  // Back two minutes, with nothing printing; then forward an hour.
  ASSERT_NO_FATAL_FAILURE(stepAndWatch(-2min, "after-back"));
  ASSERT_NO_FATAL_FAILURE(stepAndWatch(1h, "after-forward"));

  const Steady::time_point end = Steady::now();
  struct Rhythm {
    const char* what;
    std::vector<Steady::time_point> times;
    Steady::duration every;
  };
  const Rhythm rhythms[] = {
      {"the server rounds (leases)", arrivals(ShopRoute::kJobs), kRoundEvery},
      {"the heartbeats", arrivals(ShopRoute::kHeartbeat), kHeartbeatEvery},
      {"the printer's status checks", statusChecks(), kStatusEvery},
  };
  for (const Rhythm& r : rhythms) {
    EXPECT_LE(longestGap(r.times, end), kStopped * r.every)
        << r.what << " stopped for " << inMs(longestGap(r.times, end)) << "; they come every "
        << inMs(r.every);
  }
  EXPECT_EQ(run_->CountErr(kOwnStop), 0) << run_->Err();
  EXPECT_EQ(run_->CountErr(kRoundFailed), 0) << run_->Err();

  run_->Signal(SIGTERM);
  EXPECT_EQ(run_->Wait(20s), 0) << run_->Err();
}

}  // namespace
}  // namespace quarnel::e2e
