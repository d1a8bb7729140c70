#include "discover/searcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/eventually.h"
#include "support/fake_clocks.h"
#include "support/log_lines.h"

namespace quarnel::discover {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// A search that records its passes: each finds a queue, and a sweeping one a network printer
// too; results are dated by `wall`. A pass may be held until the test lets it go.
class Passes {
 public:
  struct Pass {
    bool sweep;
    base::SteadyTime at;
  };

  explicit Passes(base::WallNowFn wall = base::WallNow()) : wall_(std::move(wall)) {}

  SearchFn Fn() {
    return [this](const base::Context& ctx, bool sweep) {
      std::unique_lock lock(mu_);
      passes_.push_back({sweep, base::SteadyClock::now()});
      cv_.notify_all();
      ctx.Wait(lock, cv_, [&] { return !held_; });
      Result r;
      r.at = wall_();
      r.printers.push_back({.transport = "queue", .address = "Q", .name = "Q"});
      if (sweep && answering_) {
        r.swept_at = r.at;
        r.printers.push_back({.transport = "tcp", .address = "10.0.0.7:9100", .name = "10.0.0.7"});
      }
      return r;
    };
  }
  std::vector<Pass> All() const {
    std::lock_guard lock(mu_);
    return passes_;
  }
  std::size_t Count() const { return All().size(); }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  void Answering(bool on) {
    std::lock_guard lock(mu_);
    answering_ = on;
  }

 private:
  const base::WallNowFn wall_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Pass> passes_;
  bool held_ = false;
  bool answering_ = true;
};

// Cancels the context when the scope ends, however it ends.
struct CancelAtEnd {
  ~CancelAtEnd() { ctx.Cancel(); }
  base::Context ctx;
};

// Runs a searcher on a task of its own for one test.
class SearcherTest : public ::testing::Test {
 protected:
  void start(SearcherOptions options, SearcherHooks hooks = {}) {
    searcher_ = std::make_unique<Searcher>(passes_.Fn(), testing::LoggerTo(lines_), options,
                                           std::move(hooks));
    task_ = std::jthread([this] { searcher_->Run(ctx_); });
  }
  void TearDown() override {
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
  }
  static SearcherOptions quick() {
    return {.every = 1h, .rest = 100ms, .sweep_rest = 400ms, .patience = 200ms, .look_every = 10ms};
  }

  Passes passes_;
  std::shared_ptr<testing::LogLines> lines_ = std::make_shared<testing::LogLines>();
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::unique_ptr<Searcher> searcher_;
  std::jthread task_;
};

TEST_F(SearcherTest, LatestBeforeTheFirstSearchIsEmpty) {
  Searcher s(passes_.Fn(), base::Logger::Discard());
  EXPECT_EQ(s.Latest(), Result{});
}

TEST_F(SearcherTest, TheFirstSearchSweepsOnceTheListIsApplied) {
  std::atomic<bool> listed = false;
  std::atomic<int> results = 0;
  start(quick(), {.can_sweep = [&] { return listed.load(); }, .on_result = [&] { ++results; }});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(passes_.Count(), 0u);  // waiting for the list
  listed = true;
  ASSERT_TRUE(Eventually([&] { return results == 1; }));
  EXPECT_TRUE(passes_.All()[0].sweep);
  EXPECT_EQ(searcher_->Latest().printers.size(), 2u);
  EXPECT_TRUE(lines_->WaitFor("\"network swept\"=true"));
  EXPECT_EQ(lines_->Count({"level=INFO", "msg=\"searched for printers\"", "queues=1",
                           "\"serial ports\"=0", "\"on the network\"=1", "took="}),
            1);
}

TEST_F(SearcherTest, WithoutAListTheFirstSearchDoesNotSweepAndTheSweepFollowsTheList) {
  std::atomic<bool> listed = false;
  start(quick(), {.can_sweep = [&] { return listed.load(); }});
  ASSERT_TRUE(Eventually([&] { return passes_.Count() == 1; }));
  EXPECT_FALSE(passes_.All()[0].sweep);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes_.Count(), 1u);  // the sweep is owed, but may not run yet
  listed = true;
  ASSERT_TRUE(Eventually([&] { return passes_.Count() == 2; }));
  EXPECT_TRUE(passes_.All()[1].sweep);
}

TEST_F(SearcherTest, AnAskSoonAfterASweepSearchesAtOnceAndSweepsAMinuteAfterTheLast) {
  start(quick());
  ASSERT_TRUE(Eventually([&] { return passes_.Count() == 1; }));
  passes_.Answering(false);            // later sweeps find nobody
  std::this_thread::sleep_for(150ms);  // past the rest
  searcher_->Ask();
  ASSERT_TRUE(Eventually([&] { return passes_.Count() == 3; }, 5s));
  const std::vector<Passes::Pass> p = passes_.All();
  EXPECT_TRUE(p[0].sweep);
  EXPECT_FALSE(p[1].sweep);
  EXPECT_TRUE(p[2].sweep);
  EXPECT_GE(p[2].at - p[0].at, quick().sweep_rest);

  // The search between the sweeps kept the first sweep's printer and its time.
  ASSERT_TRUE(Eventually([&] { return lines_->Count("msg=\"searched for printers\"") == 3; }));
  EXPECT_EQ(lines_->Count("\"on the network\"=1"), 2);
  Result last = searcher_->Latest();
  EXPECT_EQ(last.printers.size(), 1u);  // the last sweep found nobody
}

TEST_F(SearcherTest, TwoAsksWhileOneIsPendingGiveOneSweep) {
  SearcherOptions o = quick();
  o.sweep_rest = 0s;
  start(o);
  ASSERT_TRUE(Eventually([&] { return passes_.Count() == 1; }));
  searcher_->Ask();
  searcher_->Ask();
  ASSERT_TRUE(Eventually([&] { return passes_.Count() == 2; }));
  EXPECT_TRUE(passes_.All()[1].sweep);
  std::this_thread::sleep_for(3 * o.rest);
  EXPECT_EQ(passes_.Count(), 2u);
}

TEST_F(SearcherTest, AnAskDuringASweepingSearchIsServedByIt) {
  SearcherOptions o = quick();
  o.sweep_rest = 0s;
  passes_.Hold(true);
  start(o);
  ASSERT_TRUE(Eventually([&] { return passes_.Count() == 1; }));
  searcher_->Ask();
  passes_.Hold(false);
  std::this_thread::sleep_for(3 * o.rest);
  EXPECT_EQ(passes_.Count(), 1u);
}

TEST_F(SearcherTest, ASearchCutByTheEndIsDropped) {
  start(quick());
  ASSERT_TRUE(Eventually([&] { return passes_.Count() == 1; }));
  const Result first = searcher_->Latest();
  passes_.Hold(true);
  searcher_->Ask();
  ASSERT_TRUE(Eventually([&] { return passes_.Count() == 2; }));
  ctx_.Cancel();
  task_.join();
  EXPECT_EQ(searcher_->Latest(), first);
}

// The searches and sweeps keep their schedule on the steady clock: a step of the wall clock by an
// hour neither brings a search or a sweep forward nor holds one back. The kept sweep's time is
// the date its search gave it.
TEST(SearcherSchedule, AStepOfTheWallClockMovesNoSearchAndNoSweep) {
  for (const base::Duration step : {base::Duration(1h), base::Duration(-1h)}) {
    SCOPED_TRACE(step > 0s ? "forward" : "back");
    quarnel::testing::FakeClocks clocks;
    std::atomic<int> looks = 0;  // readings of the steady clock
    std::atomic<int> results = 0;
    Passes passes(clocks.WallFn());
    const auto steady = [&] {
      ++looks;
      return clocks.Steady();
    };
    const SearcherOptions o = {
        .every = 15min, .rest = 10ms, .sweep_rest = 60s, .look_every = 5ms, .steady = steady};
    Searcher searcher(passes.Fn(), base::Logger::Discard(), o, {.on_result = [&] { ++results; }});
    base::Context run = base::Context::Background().WithCancel();
    std::jthread task([&] { searcher.Run(run); });
    const CancelAtEnd end{run};  // before the task is joined, also when an assertion fails
    // After a result the searcher reads the clock once to set the next search's time, then once
    // or twice at each look, and twice more around a search: a search that these readings
    // started has recorded its pass by the sixth.
    const auto looked = [&] {
      const int from = looks;
      return Eventually([&] { return looks >= from + 6; });
    };
    const auto searched = [&](int n) { return Eventually([&] { return results == n; }); };

    ASSERT_TRUE(searched(1));
    EXPECT_TRUE(passes.All()[0].sweep);
    ASSERT_TRUE(looked());
    clocks.StepWall(step);
    ASSERT_TRUE(looked());
    EXPECT_EQ(passes.Count(), 1u);

    // Asked at once: a search, which may not sweep before the sweep rest has passed.
    searcher.Ask();
    ASSERT_TRUE(searched(2));
    EXPECT_FALSE(passes.All()[1].sweep);
    ASSERT_TRUE(looked());
    clocks.Advance(o.sweep_rest);
    ASSERT_TRUE(searched(3));
    EXPECT_TRUE(passes.All()[2].sweep);
    const base::WallTime swept_at = clocks.Wall();

    ASSERT_TRUE(looked());
    clocks.Advance(o.every - o.rest - 1s);
    ASSERT_TRUE(looked());
    EXPECT_EQ(passes.Count(), 3u);
    clocks.Advance(1s);
    ASSERT_TRUE(searched(4));
    EXPECT_FALSE(passes.All()[3].sweep);
    EXPECT_EQ(searcher.Latest().swept_at, swept_at);
  }
}

TEST(SearcherLog, ProblemsMakeAWarning) {
  auto lines = std::make_shared<testing::LogLines>();
  Searcher s(
      [](const base::Context&, bool) {
        Result r;
        r.problems = {"the search for print queues failed: no spooler"};
        return r;
      },
      testing::LoggerTo(lines));
  // Ended after the first pass has logged.
  base::Context run = base::Context::Background().WithCancel();
  std::jthread stop([&] {
    lines->WaitFor("searched for printers");
    run.Cancel();
  });
  s.Run(run);
  EXPECT_EQ(lines->Count({"level=WARN", "msg=\"searched for printers, not everywhere\"",
                          "\"network swept\"=false",
                          "problems=\"[the search for print queues failed: no spooler]\""}),
            1)
      << lines->All();
}

}  // namespace
}  // namespace quarnel::discover
