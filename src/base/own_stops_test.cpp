#include "base/own_stops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "base/mutex.h"
#include "support/eventually.h"

namespace quarnel::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kStopAfter = seconds(5);

// A boot clock that the test moves, and the stops the watch told of.
class OwnStopsTest : public ::testing::Test {
 protected:
  BootNowFn Clock() {
    return [this] { return BootTime(Duration(boot_ns_.load())); };
  }
  void Pass(Duration d) { boot_ns_ += d.count(); }
  std::vector<Duration> Told() {
    MutexLock lock(mu_);
    return told_;
  }
  OwnStops::StoppedFn Tell() {
    return [this](Duration stopped) {
      MutexLock lock(mu_);
      told_.push_back(stopped);
    };
  }

 private:
  std::atomic<Duration::rep> boot_ns_{Duration(std::chrono::hours(1)).count()};
  Mutex mu_;
  std::vector<Duration> told_ GUARDED_BY(mu_);
};

// A gap in the beats is a stop from 5 seconds on, seen once, by whoever asks first: a beat or a
// look. Before the first beat no gap is a stop.
TEST_F(OwnStopsTest, AGapInTheBeatsIsAStopSeenOnce) {
  struct Case {
    const char* name;
    Duration gap;
    bool look;  // a look asks first, else the next beat
    bool stop;
  };
  const Case cases[] = {
      {"just short, beat", kStopAfter - milliseconds(1), false, false},
      {"just short, look", kStopAfter - milliseconds(1), true, false},
      {"exactly, beat", kStopAfter, false, true},
      {"exactly, look", kStopAfter, true, true},
      {"a suspend of a minute, look", seconds(60), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnStops stops(Clock(), kStopAfter, Tell());
    const std::size_t told = Told().size();
    Pass(c.gap);
    stops.Look();  // never beaten: nothing to measure from
    EXPECT_EQ(stops.Seen(), 0u);
    stops.Beat();
    Pass(c.gap);
    if (c.look) {
      stops.Look();
    } else {
      stops.Beat();
    }
    EXPECT_EQ(stops.Seen(), c.stop ? 1u : 0u);
    // Whoever comes second does not see it again.
    stops.Beat();
    stops.Look();
    EXPECT_EQ(stops.Seen(), c.stop ? 1u : 0u);
    const std::vector<Duration> all = Told();
    const std::vector<Duration> now(all.begin() + static_cast<std::ptrdiff_t>(told), all.end());
    EXPECT_EQ(now, c.stop ? std::vector<Duration>{c.gap} : std::vector<Duration>{});
  }
}

// A look takes no beat of its own, so looks alone do not hide a stop. The 10 seconds after a
// stop's end are "stopped within" 10 seconds, and so is a gap that is a stop not seen yet.
TEST_F(OwnStopsTest, StoppedWithinCountsFromTheStopsEndAndAStopNotSeenYet) {
  OwnStops stops(Clock(), kStopAfter);
  stops.Beat();
  EXPECT_FALSE(stops.StoppedWithin(seconds(10)));
  for (int i = 0; i < 3; ++i) {
    Pass(seconds(2));
    stops.Look();
  }
  EXPECT_EQ(stops.Seen(), 1u);  // the third look, 6 seconds after the beat
  for (int i = 0; i < 9; ++i) {
    Pass(seconds(1));
    stops.Beat();
  }
  EXPECT_TRUE(stops.StoppedWithin(seconds(10)));
  Pass(seconds(1));
  stops.Beat();
  EXPECT_FALSE(stops.StoppedWithin(seconds(10)));
  Pass(kStopAfter);
  EXPECT_TRUE(stops.StoppedWithin(seconds(10)));
  EXPECT_EQ(stops.Seen(), 1u);
}

// The watch beats on a task of its own: a stop is seen with nobody asking.
TEST_F(OwnStopsTest, TheWatchSeesAStopByItself) {
  OwnStops stops(Clock(), kStopAfter, Tell());
  stops.StartWatching();
  Pass(seconds(20));
  EXPECT_TRUE(quarnel::testing::Eventually([&] { return stops.Seen() == 1; }));
  EXPECT_EQ(Told(), std::vector<Duration>{seconds(20)});
  stops.StopWatching();
}

}  // namespace
}  // namespace quarnel::base
