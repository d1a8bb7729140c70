// The account of a sibling's lives walked through the node's tick with the test's clocks: every
// state a sibling can be in as this bridge sees it (heard, silent, stood in for, callable, cannot
// be called), every move between them, and what this bridge's own stops do to the counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <initializer_list>
#include <sstream>

#include "peers/testing/node_fixture.h"

namespace quarnel::peers {
namespace {

using namespace std::chrono_literals;
using testing::NodeTest;
using testing::SiblingOf;

// One step of a sibling's timeline, at `at` seconds after its record was made: an
// announcement ("announce"), one lost on the way ("lose"), the first one after the sibling started
// again ("restart"), one that waits in this bridge's socket, sent twice as siblings send them, to
// its address and by broadcast ("queue"; "queue restart" for the first one after it started
// again), every datagram waiting there taken in the order sent, each with the time it arrived
// unless the test's socket gives none (`stamped_`) ("drain"), its call to this bridge ("called"),
// a call to it that fails at once ("fail"), one that begins and the oldest one begun failing
// ("call", "time out"), an answered call ("answer"), this bridge stopped until the next step
// ("stop"), the sibling's clock set ("its clock set back 4 min", "its clock set ahead 4 min"),
// this PC's wall clock set ("set the clock", by the test's `wall_step_`), or a tick whose news
// must be `news` (the words of the messages it logged, in order) and after which the sibling is
// stood in for or not: whether this bridge prints the pages' tickets for its network printers.
// The sibling may queue while this bridge is stopped: that does not wake it.
struct Step {
  double at;
  std::string what;
  std::string news = "";
  bool standing = false;
};

class TickTest : public NodeTest {
 protected:
  // The news words of the log lines written since the last call.
  std::string news() {
    static const std::vector<std::pair<std::string, std::string>> kWords = {
        {"a sibling is silent", "silent"},
        {"standing in for a silent sibling", "standing"},
        {"a sibling keeps starting again", "restarting"},
        {"no longer stands in for it", "back"},
        {"cannot be called for 10 seconds", "unreachable"},
        {"can be called again", "reachable"},
    };
    const std::string all = lines_->All();
    std::string out;
    std::size_t at = seen_;
    seen_ = all.size();
    for (std::size_t end; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = all.substr(at, end - at);
      for (const auto& [part, word] : kWords) {
        if (line.find(part) != std::string::npos) out += (out.empty() ? "" : " ") + word;
      }
    }
    return out;
  }
  // Plays the steps in the order of their times (steps at one time in the order given). Between
  // them the node's loop ticks every 500 ms, as it does, and those ticks find no news; the watch
  // of its own stops beats before each tick and step. A step "stop" stops this bridge (no tick,
  // no beat) until the next step, which comes before the watch wakes.
  void play(std::vector<Step> steps) {
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& x, const Step& y) { return x.at < y.at; });
    const base::SteadyTime known = clock_.Steady();
    node_->SetSiblings({SiblingOf("a", a_)});
    // The announcements make the sibling a target; its pulls are not what these tests watch.
    NodeTesting::Edit(*node_, "a", [](auto& s) { s.pulling = true; });
    base::SteadyTime ticked = known;
    bool stopped = false;
    for (const Step& step : steps) {
      const base::SteadyTime when = known + std::chrono::duration_cast<base::Duration>(
                                                std::chrono::duration<double>(step.at));
      for (; !stopped && ticked + 500ms < when; ticked += 500ms) {
        clock_.Advance(ticked + 500ms - clock_.Steady());
        NodeTesting::Beat(*node_);
        news();
        NodeTesting::Tick(*node_);
        EXPECT_EQ(news(), "") << "tick at "
                              << std::chrono::duration<double>(clock_.Steady() - known).count();
      }
      clock_.Advance(when - clock_.Steady());
      if (!stopped) NodeTesting::Beat(*node_);
      if (step.what == "stop") {
        stopped = true;
        continue;
      }
      if (step.what == "queue" || step.what == "queue restart") {
        if (step.what == "queue restart") restartSeq();
        const std::string datagram = announcement(a_, "a", seq_++, 1, sibling_skew_);
        socket_.insert(socket_.end(), {{datagram, clock_.Steady()}, {datagram, clock_.Steady()}});
        continue;
      }
      stopped = false;
      if (step.what == "lose") {
        ++seq_;  // sent, and lost on the way
      } else if (step.what == "drain") {
        // Through the receiver's limits, as the socket's backlog is read at once.
        for (; !socket_.empty(); socket_.pop_front()) {
          const auto& [datagram, arrived] = socket_.front();
          NodeTesting::Take(*node_, datagram, testing::kSource, clock_.Wall(), clock_.Steady(),
                            stamped_ ? clock_.Steady() - arrived : base::Duration(0));
        }
      } else if (step.what == "announce") {
        take(announcement(a_, "a", seq_++, 1, sibling_skew_));
      } else if (step.what == "restart") {
        restartSeq();
        take(announcement(a_, "a", seq_++, 1, sibling_skew_));
      } else if (step.what == "its clock set back 4 min") {
        sibling_skew_ -= 4min;
      } else if (step.what == "its clock set ahead 4 min") {
        sibling_skew_ += 4min;
      } else if (step.what == "set the clock") {
        clock_.StepWall(wall_step_);
        if (!sibling_set_too_) sibling_skew_ -= wall_step_;
      } else if (step.what == "call") {
        calls_.push_back(clock_.Steady());
      } else if (step.what == "fail") {
        NodeTesting::Failed(*node_, "a", clock_.Steady());
      } else if (step.what == "time out") {
        ASSERT_FALSE(calls_.empty()) << "no call under way at " << step.at;
        NodeTesting::Failed(*node_, "a", calls_.front());
        calls_.pop_front();
      } else if (step.what == "answer") {
        NodeTesting::Answered(*node_, "a");
      } else if (step.what == "called") {
        NodeTesting::CalledBy(*node_, "a");
      } else {
        news();
        NodeTesting::Tick(*node_);
        ticked = when;
        EXPECT_EQ(news(), step.news) << "tick at " << step.at;
        EXPECT_EQ(node_->Report()[0].standing_in, step.standing) << "tick at " << step.at;
      }
    }
  }
  // A node made anew for the next case of a table, with a fresh log.
  void fresh() {
    lines_ = std::make_shared<::quarnel::testing::LogLines>();
    seen_ = 0;
    calls_.clear();
    socket_.clear();
    sibling_skew_ = 0s;
    open();
  }
  // A bridge that starts numbers its announcements from the clock's milliseconds.
  void restartSeq() { seq_ = std::max<std::uint64_t>(seq_, base::UnixMillis(clock_.Wall())) + 1; }
  // Announcing from 0 s, started again at 12 s and announcing until 20 s; then `then`, and its
  // announcements from `from` to 40 s.
  static std::vector<Step> restartedAt12(const std::vector<Step>& then, double from);
  // The sibling's announcements every 2 s, from `from` to `to` seconds: taken, or waiting in this
  // bridge's socket (`what` "queue").
  static std::vector<Step> announcing(double from, double to,
                                      const std::string& what = "announce") {
    std::vector<Step> out;
    for (double t = from; t <= to; t += 2) out.push_back({t, what});
    return out;
  }
  // Lives of the sibling that start at `starts` and each announce every 2 s for `lasting`
  // seconds; each start after its first is seen as a restart.
  static std::vector<Step> lives(const std::vector<double>& starts, double lasting) {
    std::vector<Step> out;
    for (const double start : starts) {
      out.push_back({start, "restart"});
      for (double t = start + 2; t < start + lasting; t += 2) out.push_back({t, "announce"});
    }
    return out;
  }
  std::size_t seen_ = 0;
  std::uint64_t seq_ = 1;  // the sibling's next announcement, also after the node is made anew
  std::deque<base::SteadyTime> calls_;  // when the calls under way began
  // The datagrams waiting in this bridge's socket, each with when it arrived there.
  std::deque<std::pair<std::string, base::SteadyTime>> socket_;
  // Whether the socket says when each datagram arrived, as a kernel that stamps them does.
  bool stamped_ = true;
  // What "set the clock" does: this PC's wall clock is set by `wall_step_`, and the sibling's
  // with it (both set by the shop's time sync) when `sibling_set_too_`.
  base::Duration wall_step_ = 0s;
  bool sibling_set_too_ = false;
  base::Duration sibling_skew_ = 0s;  // of the sibling's clock from this PC's, as it announces
};

// Seconds as a case's name says them: "7", "9.5".
std::string secondsText(double seconds) {
  std::ostringstream out;
  out << seconds;
  return out.str();
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const std::vector<Step>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Step> TickTest::restartedAt12(const std::vector<Step>& then, double from) {
  return join(
      {announcing(0, 10), {{12, "restart"}}, announcing(14, 20), then, announcing(from, 40)});
}

// Every case of a sibling's lives: what it does, this bridge's calls to it and its own stops, and
// at each tick the news logged and whether this bridge prints the sibling's tickets. Between the
// ticks listed, the loop's ticks find no news.
TEST_F(TickTest, EveryMoveOfASiblingsLives) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    int stops = 0;        // the stops of this bridge's own that it logs
    bool stamped = true;  // the socket says when each datagram arrived
  };
  std::vector<Case> cases = {
      // Silent, stood in for, and back.
      {"never heard: stood in for 10 s after it was listed; one announcement does not end it",
       {{9.5, "tick"},
        {10, "tick", "standing", true},
        {12, "announce"},
        {12, "tick", "", true},
        {21.5, "tick", "", true},
        {22, "tick", "silent", true},
        {40, "tick", "", true}}},
      {"heard again for 10 s without a break: back; then silent, and stood in for again",
       join({announcing(12, 24),
             {{10, "tick", "standing", true},
              {13, "answer"},  // its pull
              {21.9, "tick", "", true},
              {22, "tick", "back", false},
              {33.9, "tick", "", false},
              {34, "tick", "silent", false},
              {43.9, "tick", "", false},
              {44, "tick", "standing", true}}})},
      {"heard for 2 s and gone again: the stand-in goes on",
       {{10, "tick", "standing", true},
        {12, "announce"},
        {14, "announce"},
        {22, "tick", "", true},
        {24, "tick", "silent", true},
        {40, "tick", "", true}}},
      {"lives of 5 s, 5 s apart: the stand-in ends only once a life ran 10 s",
       join({lives({12, 21}, 5),
             {{30, "restart"}, {31, "answer"}},
             announcing(32, 50),
             {{10, "tick", "standing", true},
              {22, "tick", "", true},
              {26, "tick", "", true},
              {39.9, "tick", "", true},
              {40, "tick", "back", false},
              {50, "tick", "", false}}})},
      {"a call failed while it was silent, and calls fail after it is heard again: it cannot be "
       "called 10 s after the first failure after",
       join({announcing(0, 10),
             announcing(25, 50),
             {{20, "tick", "silent", false},
              {21, "fail"},
              {26, "fail"},
              {35.9, "tick", "", false},
              {36, "tick", "unreachable", true}}})},
      {"calls that failed while it was silent say nothing", join({announcing(12, 30),
                                                                  {{10, "tick", "standing", true},
                                                                   {11, "fail"},
                                                                   {13, "answer"},
                                                                   {22, "tick", "back", false},
                                                                   {25, "tick", "", false}}})},

      // Lives that keep ending.
      {"lives of 1 s under the launcher's back-off: stood in for from its second new start",
       join({lives({0, 2, 5, 10, 19, 36, 67}, 1),
             {{4.9, "tick"},
              {5, "tick", "restarting", true},
              {28.9, "tick", "", true},
              {29, "tick", "silent", true},
              {45.9, "tick", "", true},
              {46, "tick", "silent", true},
              {70, "tick", "", true}}})},
      {"lives of 1 s, 6 s apart, its calls timing out: stood in for from its second new start",
       [] {
         std::vector<Step> steps = lives({0, 6, 12, 18, 24, 30, 36}, 1);
         for (double start = 0; start <= 36; start += 6) {
           steps.insert(steps.end(), {{start + 0.5, "call"}, {start + 3.5, "time out"}});
         }
         steps.insert(steps.end(),
                      {{11.9, "tick"}, {12, "tick", "restarting", true}, {40, "tick", "", true}});
         return steps;
       }()},
      {"killed by every call to it and started again 5 s later: stood in for from its second "
       "new start, back once a life ran 10 s and its calls work",
       [] {
         std::vector<Step> steps = lives({0, 6, 12, 18, 24}, 1);
         for (double start = 0; start <= 24; start += 6) {
           steps.insert(steps.end(),
                        {{start + 0.5, "called"}, {start + 1, "call"}, {start + 4, "time out"}});
         }
         steps = join({steps, {{30, "restart"}, {31, "answer"}}, announcing(32, 50)});
         steps.insert(steps.end(), {{11.9, "tick"},
                                    {12, "tick", "restarting", true},
                                    {39.9, "tick", "", true},
                                    {40, "tick", "back", false},
                                    {50, "tick", "", false}});
         return steps;
       }()},
      {"lives of 20 s, 26 s apart: stood in for at its second new start, back once it ran 10 s, "
       "and again at its next start",
       join({lives({0, 26, 52, 78}, 21),
             {{53, "answer"},
              {79, "answer"},
              {51.9, "tick"},
              {52, "tick", "restarting", true},
              {61.9, "tick", "", true},
              {62, "tick", "back", false},
              {77.9, "tick", "", false},
              {78, "tick", "restarting", true},
              {87.9, "tick", "", true},
              {88, "tick", "back", false}}})},

      // Its calls.
      {"its calls fail for 10 s: it cannot be called; an answer ends that; one that cannot be "
       "called and falls silent is stood in for all along",
       join({announcing(0, 22),
             {{0, "tick"},
              {1, "fail"},
              {10.9, "tick"},
              {11, "tick", "unreachable", true},
              {12.5, "answer"},
              {12.5, "tick", "reachable", false},
              {13, "fail"},
              {22.9, "tick", "", false},
              {23, "tick", "unreachable", true},
              {32, "tick", "silent", true},
              {41.9, "tick", "", true},
              {42, "tick", "", true}}})},
      {"calls of 3 s each fail while it announces: it cannot be called 10 s after the first",
       [] {
         std::vector<Step> steps = announcing(0, 30);
         for (int t = 1; t <= 25; t += 4) {
           steps.insert(steps.end(), {{double(t), "call"}, {t + 3.0, "time out"}});
         }
         steps.insert(steps.end(),
                      {{13.9, "tick"}, {14, "tick", "unreachable", true}, {30, "tick", "", true}});
         return steps;
       }()},
      {"an announcement lost while a call is under way is no break",
       join({announcing(0, 4),
             announcing(8, 30),
             {{5, "call"},
              {8, "time out"},
              {17.9, "tick"},
              {18, "tick", "unreachable", true},
              {30, "tick", "", true}}})},
      {"a break after it was taken as one that cannot be called: so until a call works",
       join({announcing(0, 12),
             announcing(19, 30),
             {{1, "fail"},
              {11, "tick", "unreachable", true},
              {25, "tick", "", true},
              {26, "answer"},
              {26, "tick", "reachable", false}}})},
      {"heard only by its own calls, which come every 6 s, and its calls failing: it cannot be "
       "called 10 s after the first failure",
       [] {
         std::vector<Step> steps;
         for (double t = 0.5; t <= 30; t += 6) steps.push_back({t, "called"});
         for (double t = 1; t <= 30; t += 1) steps.push_back({t, "fail"});
         steps.insert(steps.end(),
                      {{10.9, "tick"}, {11, "tick", "unreachable", true}, {30, "tick", "", true}});
         return steps;
       }()},

      // Calls begun while it was away, or in an earlier life.
      {"stopped for 20 s, a call begun meanwhile fails after it is heard again",
       join({announcing(0, 20),
             announcing(40.2, 60),
             {{25, "call"},
              {30, "tick", "silent", false},
              {40, "tick", "standing", true},
              {41, "time out"},
              {42, "answer"},
              {50.5, "tick", "back", false},
              {60, "tick", "", false}}})},
      {"stopped for 8 s, calls failed meanwhile and after",
       join({announcing(0, 20),
             announcing(28.5, 60),
             {{21, "call"}, {22, "fail"}, {29, "time out"}, {50, "tick", "", false}}})},
      {"killed for 9 s and started again", join({announcing(0, 20),
                                                 announcing(31.5, 60),
                                                 {{21, "fail"},
                                                  {23, "fail"},
                                                  {27, "call"},
                                                  {29.5, "restart"},
                                                  {30, "time out"},
                                                  {50, "tick", "", false}}})},
      {"started again within a moment",
       join({announcing(0, 20),
             announcing(23.5, 60),
             {{20.5, "fail"}, {21.5, "restart"}, {50, "tick", "", false}}})},
      {"calls begun before it started again fail after: it can be called all the same",
       join({announcing(0, 10),
             announcing(13, 30),
             {{1, "call"},
              {4, "time out"},
              {5, "call"},
              {8, "time out"},
              {9, "call"},
              {11, "restart"},
              {12, "time out"},
              {14, "tick", "", false},
              {30, "tick", "", false}}})},

      // This bridge's own stops: part of no count.
      {"this bridge stopped 30 s, the sibling heard again after it",
       join({announcing(0, 20),
             announcing(50.7, 70),
             {{20.5, "stop"}, {50.5, "tick", "", false}, {59.5, "tick"}, {70, "tick"}}}),
       1},
      {"this bridge stopped 30 s, the sibling silent all along: silent and stood in for once it "
       "listened for 10 s",
       join({announcing(0, 20),
             {{20.5, "stop"},
              {50.5, "tick", "", false},
              {59.9, "tick", "", false},
              {60.5, "tick", "silent standing", true}}}),
       1},
      {"this bridge stopped 4 s, shorter than half a silence: no stop",
       join({announcing(0, 20),
             {{20.5, "stop"},
              {24.5, "tick", "", false},
              {29.9, "tick", "", false},
              {30, "tick", "silent", false},
              {40, "tick", "standing", true}}})},
      {"a call failed, then this bridge stopped 15 s: nothing before the stop counts",
       join({announcing(0, 6),
             announcing(21.6, 60),
             {{5, "fail"},
              {6.5, "stop"},
              {21.5, "tick", "", false},
              {40, "tick", "", false},
              {60, "tick", "", false}}}),
       1},
      {"a call failed, this bridge stopped 15 s, its calls fail after: it cannot be called 10 s "
       "after the first failure after the stop",
       join({announcing(0, 6),
             announcing(21.6, 40),
             {{5, "fail"},
              {6.5, "stop"},
              {21.5, "tick", "", false},
              {23, "fail"},
              {32.9, "tick", "", false},
              {33, "tick", "unreachable", true}}}),
       1},
      {"stood in for, heard 8 s, its calls answered, this bridge stopped 10 s: back 10 s after it "
       "is heard after the stop, once a call after it is answered",
       join({announcing(12, 20),
             announcing(30.6, 50),
             {{10, "tick", "standing", true},
              {14, "answer"},
              {20.5, "stop"},
              {32, "answer"},
              {30.5, "tick", "", true},
              {40.5, "tick", "", true},
              {40.6, "tick", "back", false}}}),
       1},
      {"a call failed, this bridge stopped 6.5 s, and its first tick comes before a word of the "
       "sibling: no news",
       join({announcing(0, 4),
             {{1, "fail"}, {4.5, "stop"}, {11, "tick", "", false}},
             announcing(12, 40),
             {{40, "tick"}}}),
       1},
      {"started again, this bridge stopped 15 s, started again 40 s after the first: one new start "
       "in the count after the stop",
       join({announcing(0, 8),
             {{10, "restart"}},
             announcing(12, 20),
             {{20.5, "stop"}},
             announcing(36, 48),
             {{50, "restart"}},
             announcing(52, 70),
             {{70, "tick"}}}),
       1},
      {"started again while this bridge was stopped 15 s, behind a backlog of its old run, and "
       "again 34 s after: nothing across the stop counts",
       join({announcing(0, 20),
             {{20.5, "stop"}},
             announcing(22, 28, "queue"),
             {{30, "queue restart"}},
             announcing(32, 34, "queue"),
             {{35.5, "drain"}},
             announcing(36, 62),
             {{64, "restart"}},
             announcing(66, 90),
             {{64, "tick", "", false}, {90, "tick", "", false}}}),
       1},
      {"this bridge stopped 30 s, the sibling's first announcement after it came as it ran again, "
       "and the sibling started again 1.5 s and 18 s after: it keeps starting again",
       join(
           {announcing(0, 20),
            {{20.5, "stop"}, {50.5, "announce"}, {52, "restart"}},
            announcing(54, 68),
            {{70, "restart"}},
            announcing(72, 80),
            {{69.9, "tick", "", false}, {70, "tick", "restarting", true}, {80, "tick", "", true}}}),
       1},
      {"started again twice within a minute, this bridge stopped before its next tick: the count "
       "starts again after the stop",
       join({announcing(0, 8),
             {{10, "restart"}},
             announcing(12, 18),
             {{20, "restart"}, {20, "stop"}},
             announcing(30, 50),
             {{30, "tick", "", false}, {50, "tick", "", false}}}),
       1},
      {"started again while this bridge was stopped 30 s, and again 20 s after: nothing across "
       "the stop counts",
       join({announcing(0, 20),
             {{20.5, "stop"}, {50.7, "restart"}},
             announcing(52.7, 70.7),
             {{72, "restart"}},
             announcing(74, 90),
             {{90, "tick"}}}),
       1},
      {"a call failed while stood in for, this bridge stopped 5.5 s: back once heard 10 s after",
       join({announcing(12, 16),
             announcing(22, 50),
             {{10, "tick", "standing", true},
              {16, "fail"},
              {16.5, "stop"},
              {23, "answer"},
              {31.9, "tick", "", true},
              {32, "tick", "back", false},
              {50, "tick", "", false}}}),
       1},

      // What is no new start, and what ends a stand-in's wait for its calls.
      {"three announcements lost twice within a minute: no new start",
       join({announcing(0, 8),
             announcing(16, 28),
             announcing(36, 70),
             {{10, "lose"},
              {12, "lose"},
              {14, "lose"},
              {30, "lose"},
              {32, "lose"},
              {34, "lose"},
              {70, "tick", "", false}}})},
      {"heard again after a silence, its calls never answered (its peer port blocked): the "
       "stand-in goes on",
       join({announcing(12, 40), {{10, "tick", "standing", true}, {40, "tick", "", true}}})},
      {"a stall of 8 s in its announcements twice within a minute, its pulls answered meanwhile: "
       "no new start",
       join({announcing(0, 20),
             announcing(28, 40),
             announcing(48, 80),
             {{22, "answer"}, {26, "answer"}, {42, "answer"}, {46, "answer"}, {80, "tick"}}})},
      {"four numbers past the last one 2 s later: lost on the way, no new start",
       join({restartedAt12({{22, "lose"}, {22, "lose"}, {22, "lose"}}, 22), {{40, "tick"}}})},
      {"five numbers past the last one 2 s later: a new start",
       join({restartedAt12({{22, "lose"}, {22, "lose"}, {22, "lose"}, {22, "lose"}}, 22),
             {{22, "tick", "restarting", true}, {40, "tick", "", true}}})},
      {"five numbers past the last one 2 s later, taken 2.5 s after it arrived: by its arrival, a "
       "new start",
       join({restartedAt12({{22, "lose"}, {22, "lose"}, {22, "lose"}, {22, "lose"}}, 26),
             {{22, "queue"},
              {24.5, "drain"},
              {24.5, "tick", "restarting", true},
              {40, "tick", "", true}}})},
      {"its clock set back while announcements are lost: no new start",
       join({restartedAt12({{21, "its clock set back 4 min"}, {22, "lose"}, {24, "lose"}}, 26),
             {{40, "tick"}}})},
      {"started again 59.5 s after its last new start: it keeps starting again",
       join({announcing(0, 8),
             {{10, "restart"}},
             announcing(12, 68),
             {{69.5, "restart"}},
             announcing(71.5, 80),
             {{69.5, "tick", "restarting", true}, {80, "tick", "", true}}})},
      {"started again 60.5 s after its last new start: no news", join({announcing(0, 8),
                                                                       {{10, "restart"}},
                                                                       announcing(12, 70),
                                                                       {{70.5, "restart"}},
                                                                       announcing(72.5, 80),
                                                                       {{80, "tick"}}})},
      {"a call begun before 7 s without a word from it fails after: a break, it says nothing",
       join({announcing(0, 10),
             {{10.5, "call"}, {17, "announce"}, {18, "time out"}},
             announcing(19, 40),
             {{40, "tick"}}})},
      {"heard only by its own calls, nothing from it for 10 s between two, a call begun meanwhile "
       "fails after it is heard again: a silence is a break, it says nothing",
       join({{{0.5, "called"}, {4.5, "called"}, {8.5, "called"}, {12.5, "called"}, {13, "fail"}},
             {{20, "call"}, {22.5, "called"}, {23, "time out"}},
             {{26.5, "called"}, {30.5, "called"}, {34.5, "called"}},
             {{35, "tick", "", false}}})},
      {"its announcements stop, its calls come 8 s apart and every call to it times out 10 s after "
       "it began: the first gap, of 7 s after its last announcement, is a break, and no later "
       "one",
       [] {
         std::vector<Step> steps = announcing(0, 10);
         for (double t = 17; t <= 57; t += 8) steps.push_back({t, "called"});
         for (double t = 11; t <= 44; t += 3) {
           steps.insert(steps.end(), {{t, "call"}, {t + 10, "time out"}});
         }
         steps.insert(steps.end(),
                      {{36.9, "tick"}, {37, "tick", "unreachable", true}, {57, "tick", "", true}});
         return steps;
       }()},
      {"a call begun before 6.9 s without a word from it fails after: no break, it counts",
       join({announcing(0, 10),
             {{10.5, "call"}, {16.9, "announce"}, {18, "time out"}},
             announcing(18.9, 40),
             {{27.9, "tick"}, {28, "tick", "unreachable", true}, {40, "tick", "", true}}})},
      {"cannot be called, then started again twice: back once the last life ran 10 s and a call "
       "is answered",
       join({announcing(0, 18),
             {{20, "restart"}},
             announcing(22, 24),
             {{26, "restart"}},
             announcing(28, 50),
             {{1, "fail"},
              {11, "tick", "unreachable", true},
              {26, "tick", "restarting", true},
              {30, "answer"},
              {35.9, "tick", "", true},
              {36, "tick", "back", false},
              {50, "tick", "", false}}})},
  };
  // This bridge stopped while the sibling ran on: its announcements wait in the socket, sent twice
  // each (more of them than the receiver's limits let through after a long stop), and after the
  // stop they, its call and an answer to a pull are taken in every order. Nothing is a new start:
  // the sibling's one restart 30 s later is its first within a minute.
  const auto stoppedThenFirst = [](double stopped, const std::string& first) {
    const double woke = 20.5 + stopped;
    const double next = 2 * std::ceil((woke + 0.5) / 2);  // its next announcement after
    return join({announcing(0, 20),
                 {{20.5, "stop"}},
                 announcing(22, woke - 0.1, "queue"),
                 {{woke, first},
                  {woke + 0.1, first == "drain" ? "called" : "drain"},
                  {woke + 0.2, "tick", "", false}},
                 announcing(next, next + 28),
                 {{next + 30, "restart"}},
                 announcing(next + 32, next + 70),
                 {{next + 70, "tick", "", false}}});
  };
  for (const double stopped : {5.5, 9.0, 15.0, 31.0, 120.0}) {
    for (const std::string first : {"drain", "called", "answer"}) {
      cases.push_back({"this bridge stopped " + secondsText(stopped) + " s, then first " + first,
                       stoppedThenFirst(stopped, first), 1});
    }
  }
  // Where the socket gives no arrival times the backlog reads as taken at one instant, and the
  // sibling's own stamps alone measure the time between its announcements, whichever way its
  // clock is apart from this PC's.
  for (const std::string apart : {"ahead", "back"}) {
    cases.push_back(
        {std::string("this bridge stopped 31 s, the socket giving no arrival times, "
                     "the sibling's clock 4 min ") +
             (apart == "ahead" ? "ahead" : "behind"),
         join({{{0, "its clock set " + apart + " 4 min"}}, stoppedThenFirst(31, "drain")}), 1,
         false});
  }
  // Heard only by its own calls, 7 to 9.5 s apart, while every call to it fails at once: it cannot
  // be called 10 s after the first failure.
  for (const double apart : {7.0, 8.0, 9.0, 9.5}) {
    std::vector<Step> steps;
    for (double t = 0.5; t <= 40; t += apart) steps.push_back({t, "called"});
    for (double t = 1; t <= 40; t += 1) steps.push_back({t, "fail"});
    steps.insert(steps.end(),
                 {{10.9, "tick"}, {11, "tick", "unreachable", true}, {40, "tick", "", true}});
    cases.push_back(
        {"heard only by its own calls, " + secondsText(apart) + " s apart, its calls failing",
         steps});
  }
  // Heard only by its own calls, 4 to 9.5 s apart, while every call to it times out 10 s after it
  // began, past one of the sibling's calls or more: no gap between them is a break, and it cannot
  // be called 10 s after the first failure.
  for (const double apart : {4.0, 7.0, 8.0, 9.0, 9.5}) {
    std::vector<Step> steps;
    for (double t = 0.5; t <= 45; t += apart) steps.push_back({t, "called"});
    for (double t = 1; t <= 35; t += 3)
      steps.insert(steps.end(), {{t, "call"}, {t + 10, "time out"}});
    steps.insert(steps.end(),
                 {{20.9, "tick"}, {21, "tick", "unreachable", true}, {45, "tick", "", true}});
    cases.push_back(
        {"heard only by its own calls, " + secondsText(apart) + " s apart, its calls timing out",
         steps});
  }
  // Restarts in a loop while every call fails: each life's calls end with it, and the sibling is
  // stood in for at its second new start.
  struct Loop {
    int every;          // it starts again every so many seconds, announcing every 2 s between
    double call_takes;  // 0: each call fails at once, one a second; else one every 4 s
  };
  for (const Loop& l : std::vector<Loop>{{6, 0}, {8, 0}, {10, 0}, {8, 3}, {6, 4}}) {
    std::vector<Step> steps;
    for (int start = 0; start < 40; start += l.every) {
      steps.push_back({double(start), "restart"});
      for (int t = start + 2; t < start + l.every; t += 2) steps.push_back({double(t), "announce"});
    }
    for (double t = 1; t < 40; t += l.call_takes == 0 ? 1 : 4) {
      if (l.call_takes == 0) {
        steps.push_back({t, "fail"});
      } else {
        steps.insert(steps.end(), {{t, "call"}, {t + l.call_takes, "time out"}});
      }
    }
    const double second_start = 2.0 * l.every;
    steps.insert(steps.end(), {{second_start - 0.1, "tick"},
                               {second_start, "tick", "restarting", true},
                               {45, "tick", "", true}});
    cases.push_back({"starting again every " + std::to_string(l.every) + " s, calls " +
                         (l.call_takes == 0 ? "failing at once"
                                            : "of " + std::to_string(int(l.call_takes)) + " s"),
                     steps});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    stamped_ = c.stamped;
    play(c.steps);
    EXPECT_EQ(lines_->Count("this bridge did not run for a while"), c.stops);
  }
}

// A step of this PC's wall clock, back or forward, moves none of the node's intervals: the
// sibling is heard, cannot be called, falls silent and is stood in for when it would be without
// the step, no tick finds news in between, and the step is no stop of this bridge's own. What it
// reports of the sibling is dated on the wall clock as set.
TEST_F(TickTest, AStepOfThePCsClockMovesNoSiblingsHeardOrSilentTimes) {
  struct Case {
    std::string name;
    base::Duration step;
    bool sibling_too;  // the sibling's clock is set with this PC's
  };
  const std::vector<Case> cases = {
      {"set back an hour, the sibling's clock too", -1h, true},
      {"set forward an hour, the sibling's clock too", 1h, true},
      // Its announcements, 2 minutes ahead, still pass the 5 minutes' clock check.
      {"this PC's alone set back two minutes", -2min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    wall_step_ = c.step;
    sibling_set_too_ = c.sibling_too;
    // Heard from 0 to 30 s, its calls failing from 12 s: the step comes in between.
    std::vector<Step> steps = announcing(0, 30);
    steps.insert(steps.end(), {{12, "fail"},
                               {15.1, "set the clock"},
                               {21.9, "tick", "", false},
                               {22, "tick", "unreachable", true},
                               {39.9, "tick", "", true},
                               {40, "tick", "silent", true},
                               {50, "tick", "", true}});
    play(steps);
    EXPECT_EQ(lines_->Count("this bridge did not run for a while"), 0);
    EXPECT_EQ(node_->Report()[0].last_heard, clock_.Wall() - 20s);  // at 30 s, as set
  }
}

}  // namespace
}  // namespace quarnel::peers
