#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "uplink/testing/loop.h"

namespace quarnel::uplink::testing {
namespace {

using quarnel::testing::Eventually;
using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

base::Duration Seconds(std::int64_t n) { return seconds(n); }

TEST_F(LoopTest, FirstRoundSyncsReportsLeasesAndPrunes) {
  // An ended job to report, a job reported 8 days ago to prune, and a job on offer.
  Spooled("k-done", "p1", "j-done", 4);
  Ended("k-done", store::State::kPrinted);
  Spooled("k-old", "p1", "j-old", 1);
  Ended("k-old", store::State::kPrinted);
  ASSERT_TRUE(Store().Spool().Reported(ctx_, "k-old").Ok());
  const auto eight_days_ago = base::UnixMillis(Now() - std::chrono::hours(24 * 8));
  Exec("UPDATE print_job SET finished_at = " + std::to_string(eight_days_ago) +
       " WHERE key = 'k-old'");
  OfferOnce({JobJSON("j-new", "p2", 9, "k-new")});

  const auto waits = RunRounds(1);

  EXPECT_THAT(Routes(), ElementsAre("session", "sync", "ack", "jobs", "heartbeat"));
  EXPECT_EQ(Bodies(ShopRoute::kAck).at(0), R"({"seq":4})");
  EXPECT_EQ(shop_->Requests(ShopRoute::kAck).at(0).job_id, "j-done");
  EXPECT_EQ(Entry("k-done"), "printed 1");
  EXPECT_EQ(Entry("k-new"), "spooled 0");
  EXPECT_EQ(Entry("k-old"), "<none>");  // pruned
  EXPECT_THAT(printers_.Woken(), ElementsAre("p2"));
  EXPECT_EQ(Link().CurrentState().link, kConnected);
  // Poll and heartbeat are 30 seconds away.
  EXPECT_EQ(waits.at(0).wait, Seconds(30));
}

// The offline store, whose prunes fail with `prune_error` where the test sets one.
class PruningOffline final : public StoreRoles {
 public:
  using StoreRoles::StoreRoles;
  base::Result<std::int64_t> PruneOffline(const base::Context& ctx,
                                          base::WallTime before) override {
    if (prune_error) return *prune_error;
    return StoreRoles::PruneOffline(ctx, before);
  }
  std::optional<base::Error> prune_error;
};

// Prunes that the bridge's end cut off are not said, as the next start's prunes take what they
// left; prunes that fail by themselves are.
TEST_F(LoopTest, APruneThatTheBridgesEndCutOffIsNotSaid) {
  PruningOffline offline(Store());
  hooks_.offline = &offline;
  const std::string prunes[] = {"could not prune the spool", "could not prune the offline actions"};
  // The bridge ends during the heartbeat, the step before the prunes.
  shop_->Handle(ShopRoute::kHeartbeat, [this](const ShopRequest& r) {
    StopRun();
    return shop_->BuiltIn(r);
  });
  RunRounds(1);
  EXPECT_EQ(shop_->Count(ShopRoute::kHeartbeat), 1u);
  for (const std::string& prune : prunes) EXPECT_EQ(lines_->Count(prune), 0) << prune;

  // After a restart, the same prunes failing in the store are said: the spool's on a job old
  // enough to go.
  shop_->Reset(ShopRoute::kHeartbeat);
  Spooled("k-old", "p1", "j-old", 1);
  Ended("k-old", store::State::kPrinted);
  ASSERT_TRUE(Store().Spool().Reported(ctx_, "k-old").Ok());
  Exec("UPDATE print_job SET finished_at = 1 WHERE key = 'k-old'");
  Exec(
      "CREATE TRIGGER kept BEFORE DELETE ON print_job BEGIN SELECT RAISE(ABORT, 'disk I/O "
      "error'); END");
  offline.prune_error = base::Error("disk I/O error");
  link_.reset();
  RunRounds(1);
  for (const std::string& prune : prunes) {
    EXPECT_EQ(lines_->Count({prune, "disk I/O error"}), 1) << prune;
  }
}

TEST_F(LoopTest, WithAnOfflineStoreRoundsStillWaitForWhatIsDue) {
  StoreRoles offline(Store());
  hooks_.offline = &offline;
  const auto waits = RunRounds(2);
  EXPECT_EQ(waits.at(0).wait, Seconds(30));
  EXPECT_EQ(waits.at(1).wait, Seconds(30));
}

TEST_F(LoopTest, FailedRoundsBackOffAndASuccessResetsTheCount) {
  shop_->FailNext(ShopRoute::kSync, 7, ShopAnswer::Error(500, "oops", "the server failed"));
  const auto waits = RunRounds(9);
  std::vector<base::Duration> got;
  for (const auto& w : waits) got.push_back(w.wait);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_THAT(std::vector<base::Duration>(got.begin(), got.begin() + 7),
              ElementsAre(Seconds(2), Seconds(4), Seconds(8), Seconds(16), Seconds(32), Seconds(60),
                          Seconds(60)));
  // The eighth round succeeds; the ninth syncs on time again.
  EXPECT_EQ(shop_->Count(ShopRoute::kSync), 9u);
  EXPECT_EQ(Link().CurrentState().link, kConnected);

  shop_->FailNext(ShopRoute::kSync, 1, ShopAnswer::Error(502, "", ""));
  const auto after = RunRounds(1);
  EXPECT_EQ(after.at(0).wait, Seconds(2));
  EXPECT_THAT(lines_->With("could not finish a round with the API").back(),
              HasSubstr("failures=1"));
}

// A call whose time ran out while this bridge's own process was stopped (the PC hung for 20
// seconds) says nothing of the server: its round counts no failure, says nothing, and runs again
// at once. The server's answer across a stop, or a time-out after a stop that ended before its
// round began, fails the round as ever. The second round's sync is the one that fails.
TEST_F(LoopTest, ACallWhoseTimeRanOutDuringAStopOfTheBridgesOwnSaysNothingOfTheServer) {
  struct Case {
    std::string name;
    bool stop_in_call;       // the bridge stops while the sync waits for its answer
    bool stop_before_round;  // it stops in the wait before the round
    bool answered;           // the server answers 503 after the stop, instead of too late
    bool counted;            // the round fails and counts
  };
  const Case cases[] = {
      {"its time ran out during the stop", true, false, false, false},
      {"its time ran out, no stop", false, false, false, true},
      {"the server answered it after the stop", true, false, true, true},
      {"its time ran out after a stop before its round", false, true, false, true},
  };
  api_options_.timeout = std::chrono::seconds(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.reset();
    lines_ = std::make_shared<LogLines>();
    shop_->Reset(ShopRoute::kSync);
    auto syncs = std::make_shared<std::atomic<int>>(0);
    shop_->Handle(ShopRoute::kSync, [this, c, syncs](const ShopRequest& r) {
      if (++*syncs != 2) return shop_->BuiltIn(r);
      if (c.stop_in_call) StopBridge(Seconds(20));
      if (c.answered) return ShopAnswer::Error(503, "busy", "come back later");
      ShopAnswer late = shop_->BuiltIn(r);
      late.delay = std::chrono::seconds(30);  // cut short when the shop closes
      return late;
    });
    const std::size_t before = waits_.size();
    during_wait_ = [this, c, before](std::size_t i) {
      if (i == before && c.stop_before_round) StopBridge(Seconds(20));
    };
    RunRounds(3);
    ASSERT_EQ(syncs->load(), 3);
    EXPECT_EQ(waits_.at(before + 1).wait, c.counted ? Seconds(2) : Seconds(0));
    EXPECT_EQ(lines_->Count({"could not finish a round with the API", "failures=1"}),
              c.counted ? 1 : 0);
    EXPECT_EQ(lines_->Count("level=WARN"), c.counted ? 1 : 0);
    EXPECT_EQ(Link().CurrentState().link, kConnected);  // the third round synced
  }
}

TEST_F(LoopTest, RetryAfterLongerThanTheBackOffIsWaited) {
  ShopAnswer busy = ShopAnswer::Error(503, "busy", "come back later");
  busy.retry_after = "120";
  shop_->FailNext(ShopRoute::kSync, 1, busy);
  ShopAnswer soon = ShopAnswer::Error(503, "busy", "come back later");
  soon.retry_after = "1";
  shop_->FailNext(ShopRoute::kSync, 1, soon);
  const auto waits = RunRounds(2);
  EXPECT_EQ(waits.at(0).wait, Seconds(120));
  EXPECT_EQ(waits.at(1).wait, Seconds(4));  // the back-off is longer than its Retry-After
  const State state = Link().CurrentState();
  EXPECT_EQ(state.link, kOffline);
  EXPECT_EQ(state.detail, "the API answered 503 busy: come back later");
}

TEST_F(LoopTest, RefusedCredentials) {
  struct Case {
    std::string name;
    ShopAnswer answer;
    std::string retry_after;
    std::string link;
    std::string detail;
    base::Duration wait;
  };
  const std::string rejected =
      "the API refused this bridge. It was revoked in the console, or paired again elsewhere.";
  const std::string throttled =
      "the API is refusing this bridge for a while after too many failed sign-ins";
  const std::vector<Case> cases = {
      {"revoked", ShopAnswer::Error(401, "device_unknown", "no"), "", kRejected, rejected,
       Seconds(300)},
      {"revoked, retry later", ShopAnswer::Error(401, "device_unknown", "no"), "900", kRejected,
       rejected, Seconds(900)},
      {"throttled", ShopAnswer::Error(401, "bridge_throttled", "slow down"), "", kOffline,
       throttled, Seconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_.reset();
    shop_->ClearRequests();
    ShopAnswer answer = c.answer;
    answer.retry_after = c.retry_after;
    shop_->FailNext(ShopRoute::kSession, 1, answer);
    const auto waits = RunRounds(1);
    EXPECT_EQ(waits.at(0).wait, c.wait);
    EXPECT_EQ(Link().CurrentState().link, c.link);
    EXPECT_EQ(Link().CurrentState().detail, c.detail);
    // Nothing after the refused session: no sync, report or lease.
    EXPECT_THAT(Routes(), ElementsAre("session"));
  }
  // A refused credential does not count as a failure for the back-off.
  shop_->FailNext(ShopRoute::kSync, 1, ShopAnswer::Error(500, "", ""));
  EXPECT_EQ(RunRounds(1).at(0).wait, Seconds(2));
}

TEST_F(LoopTest, AnAccessTokenRefusedTwiceIsAnOrdinaryFailure) {
  shop_->FailNext(ShopRoute::kSync, 2,
                  ShopAnswer::Error(401, "access_unknown", "the access token is not valid"));
  const auto waits = RunRounds(1);
  EXPECT_EQ(waits.at(0).wait, Seconds(2));
  const State state = Link().CurrentState();
  EXPECT_EQ(state.link, kOffline);
  EXPECT_EQ(state.detail, "the API answered 503 session_refused: the access token is not valid");
  // A fresh session between the two tries, none after.
  EXPECT_THAT(Routes(), ElementsAre("session", "sync", "session", "sync", "jobs", "heartbeat"));
}

TEST_F(LoopTest, AFailedSyncOrLeaseIsTriedInTheNextRound) {
  shop_->FailNext(ShopRoute::kJobs, 1, ShopAnswer::Error(500, "", ""));
  // The second lease asks for an early round.
  shop_->Handle(ShopRoute::kJobs, [this](const ShopRequest& r) {
    link_->Nudge();
    return shop_->BuiltIn(r);
  });
  const auto waits = RunRounds(3);
  EXPECT_EQ(waits.at(0).wait, Seconds(2));
  EXPECT_TRUE(waits.at(1).nudged);
  // Round 1's lease failed, so round 2 syncs again; the early round 3 does not, as the poll
  // is not due.
  EXPECT_EQ(shop_->Count(ShopRoute::kSync), 2u);
  EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 3u);
}

TEST_F(LoopTest, AFailedReportSkipsTheLease) {
  Spooled("k1", "p1", "j1", 1);
  Ended("k1", store::State::kPrinted);
  shop_->FailNext(ShopRoute::kAck, 1, ShopAnswer::Error(500, "", ""));
  RunRounds(1);
  EXPECT_THAT(Routes(), ElementsAre("session", "sync", "ack", "heartbeat"));
  EXPECT_EQ(Entry("k1"), "printed 0");
  RunRounds(1);
  EXPECT_EQ(Entry("k1"), "printed 1");
  EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 1u);
}

TEST_F(LoopTest, TwoNudgesDuringARoundMakeOneExtraRound) {
  shop_->Handle(ShopRoute::kJobs, [this](const ShopRequest& r) {
    if (shop_->Count(ShopRoute::kJobs) == 1) {
      link_->Nudge();
      link_->Nudge();
    }
    return shop_->BuiltIn(r);
  });
  const auto waits = RunRounds(3);
  EXPECT_TRUE(waits.at(0).nudged);
  EXPECT_FALSE(waits.at(1).nudged);
  EXPECT_FALSE(waits.at(2).nudged);
}

TEST_F(LoopTest, JobsHandedBackComeRoundAtMostOnceASecond) {
  // A job for a printer the bridge does not drive is handed back at once and the hand-back
  // nudges the uplink, as the printer manager does; the server offers it again each time.
  constexpr char kReason[] = "this bridge no longer drives that printer";
  struct Case {
    std::string name;
    bool sync_fails;  // before any good sync
  };
  for (const Case& c : {Case{"after a good sync", false}, Case{"while the sync fails", true}}) {
    SCOPED_TRACE(c.name);
    link_.reset();
    shop_->ClearRequests();
    if (c.sync_fails) shop_->Answer(ShopRoute::kSync, ShopAnswer::Error(500, "down", "no"));
    std::vector<base::WallTime> leased;
    shop_->Handle(ShopRoute::kJobs, [&](const ShopRequest&) {
      leased.push_back(Now());
      return Page({JobJSON("j-" + c.name, "gone", 1, "k-" + c.name)});
    });
    printers_.OnWake([&](const std::string& printer_id) {
      auto given = Store().Printing().GiveBack(ctx_, printer_id, kReason);
      ASSERT_TRUE(given.Ok()) << given.Err().Text();
      if (*given > 0) link_->Nudge();
    });

    const auto waits = RunRounds(6);

    ASSERT_EQ(leased.size(), 6u);
    // The first round hands nothing back yet (but what the case before left), so the second
    // may follow at once; it reports the give-back, and from then on every round does.
    for (std::size_t i = 1; i < leased.size(); ++i) {
      if (i > 1) {
        EXPECT_GE(leased[i] - leased[i - 1], Seconds(1)) << "round " << i + 1;
      }
      EXPECT_TRUE(waits.at(i - 1).nudged);
    }
    // Each give-back was reported, and the loop said once that the job goes round.
    std::size_t nacks = 0;
    for (const auto& r : shop_->Requests(ShopRoute::kNack)) nacks += r.job_id == "j-" + c.name;
    EXPECT_EQ(nacks, 5u);
    const auto said = lines_->With("handed back again for the same reason");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_THAT(said.at(0),
                AllOf(HasSubstr("level=WARN"), HasSubstr("j-" + c.name), HasSubstr(kReason)));
    EXPECT_EQ(Link().CurrentState().link, c.sync_fails ? kOffline : kConnected);
    lines_ = std::make_shared<LogLines>();
    shop_->Reset(ShopRoute::kSync);
    shop_->Reset(ShopRoute::kJobs);
    printers_.OnWake(nullptr);
  }
}

TEST_F(LoopTest, SinceStaysWhileTheLinkStaysOffline) {
  const base::WallTime started = Link().CurrentState().since;
  Advance(Seconds(5));
  shop_->FailNext(ShopRoute::kSync, 1, ShopAnswer::Error(500, "a", "first"));
  shop_->FailNext(ShopRoute::kSync, 1, ShopAnswer::Error(500, "b", "second"));
  RunRounds(1);
  const State first = Link().CurrentState();
  EXPECT_EQ(first.link, kOffline);
  EXPECT_EQ(first.since, started + Seconds(5));
  RunRounds(1);
  const State second = Link().CurrentState();
  EXPECT_EQ(second.detail, "the API answered 500 b: second");
  EXPECT_EQ(second.since, first.since);
  RunRounds(1);
  EXPECT_EQ(Link().CurrentState().link, kConnected);
  EXPECT_GT(Link().CurrentState().since, first.since);
}

TEST_F(LoopTest, ANudgeEndsTheWaitAfterARefusedCredential) {
  shop_->FailNext(ShopRoute::kSession, 1, ShopAnswer::Error(401, "device_unknown", "no"));
  Uplink& link = Link(/*real_time=*/true);
  const base::Context run = base::Context::Background().WithCancel();
  std::thread loop([&] { link.Run(run); });
  ASSERT_TRUE(Eventually([&] { return link.CurrentState().link == kRejected; }));
  link.Nudge();
  // The 300 seconds' wait ends at once: the next round signs in and succeeds.
  EXPECT_TRUE(Eventually([&] { return link.CurrentState().link == kConnected; }));
  run.Cancel();
  loop.join();
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 2u);
}

// A round that handed a job back holds a nudge for a second from its start; a failed round for
// its whole back-off, also when what failed was the report.
TEST_F(LoopTest, ANudgeIsHeldAfterAHandBackAndThroughTheBackOffOfAFailedRound) {
  struct Case {
    std::string name;
    store::State ended;
    bool retryable;
    bool report_fails;
    base::Duration hold;
  };
  const Case cases[] = {
      {"a job printed", store::State::kPrinted, false, false, Seconds(0)},
      {"a job failed for good", store::State::kFailed, false, false, Seconds(0)},
      {"a job handed back", store::State::kFailed, true, false, Seconds(1)},
      {"a report that failed", store::State::kPrinted, false, true, Seconds(2)},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.reset();
    const std::string key = "k" + std::to_string(++i);
    Spooled(key, "p1", "j" + std::to_string(i), i);
    Ended(key, c.ended, "out of paper", c.retryable);
    if (c.report_fails) {
      shop_->FailNext(ShopRoute::kAck, 1, ShopAnswer::Error(500, "down", "no"));
    }
    // A queue that finished a pass nudges during the round.
    shop_->Handle(ShopRoute::kHeartbeat, [this](const ShopRequest& r) {
      link_->Nudge();
      return shop_->BuiltIn(r);
    });
    const auto waits = RunRounds(1);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_TRUE(waits[0].nudged);
    EXPECT_EQ(waits[0].hold, c.hold);
    if (c.report_fails) {
      EXPECT_EQ(waits[0].wait, c.hold);
    }
    shop_->Reset(ShopRoute::kHeartbeat);
  }
}

// With the server out of reach, every print that ends nudges the loop; the rounds still come
// only as the back-off allows, and the first one that gets through reports the job. Then a
// nudge ends the wait at once again.
TEST_F(LoopTest, WhileRoundsFailANudgeDoesNotCutTheBackOffShort) {
  const base::WallTime back = Now() + Seconds(5);
  const auto out = [&](ShopRoute route) {
    shop_->Handle(route, [&, route](const ShopRequest& r) {
      if (route == ShopRoute::kSync) link_->Nudge();  // a print ended during the round
      if (Now() < back) return ShopAnswer::Error(503, "down", "the server is out of reach");
      return shop_->BuiltIn(r);
    });
  };
  out(ShopRoute::kSync);
  out(ShopRoute::kAck);
  Spooled("k1", "p1", "j1", 1);
  Ended("k1", store::State::kPrinted);
  const auto waits = RunRounds(4);
  ASSERT_EQ(waits.size(), 4u);
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(waits[i].nudged);
    EXPECT_EQ(waits[i].wait, Seconds(2 << i));
    EXPECT_EQ(waits[i].hold, waits[i].wait);
  }
  // Rounds at 0, 2 and 6 seconds: the third reports the job, and its nudge starts the fourth.
  EXPECT_EQ(shop_->Count(ShopRoute::kSync), 3u);
  EXPECT_EQ(Entry("k1"), "printed 1");
  EXPECT_EQ(shop_->Count(ShopRoute::kAck), 3u);
  EXPECT_EQ(lines_->Count("could not finish a round with the API"), 2);
  EXPECT_EQ(Link().CurrentState().link, kConnected);
  EXPECT_TRUE(waits[2].nudged);
  EXPECT_EQ(waits[2].hold, Seconds(0));
}

// A server that asks for a long wait holds a nudge for the back-off only: a print that ends
// during the wait is reported once the back-off has passed, with the server answering again;
// without a nudge the next round comes when the Retry-After ends.
TEST_F(LoopTest, AfterALongRetryAfterANudgeStartsARoundOnceTheBackOffHasPassed) {
  struct Case {
    std::string name;
    int status;
    bool nudge;
    base::Duration reported_after;  // from the refused round's start
  };
  const Case cases[] = {
      {"a 503 and a print", 503, true, Seconds(2)},
      {"a 429 and a print", 429, true, Seconds(2)},
      {"a 503 and no nudge", 503, false, Seconds(600)},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.reset();
    const std::string key = "k" + std::to_string(++i);
    Spooled(key, "p1", "j" + std::to_string(i), i);
    ShopAnswer busy = ShopAnswer::Error(c.status, "busy", "come back later");
    busy.retry_after = "600";
    shop_->FailNext(ShopRoute::kSync, 1, busy);
    const std::size_t first = waits_.size();
    during_wait_ = [&](std::size_t n) {
      if (n != first) return;
      Ended(key, store::State::kPrinted);
      if (c.nudge) link_->Nudge();
    };
    std::atomic<std::int64_t> reported_ns{0};
    shop_->Handle(ShopRoute::kAck, [&](const ShopRequest& r) {
      reported_ns = Now().time_since_epoch().count();
      return shop_->BuiltIn(r);
    });
    const base::WallTime start = Now();

    const auto waits = RunRounds(2);

    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].wait, Seconds(600));
    EXPECT_EQ(waits[0].hold, Seconds(2));
    EXPECT_EQ(waits[0].nudged, c.nudge);
    EXPECT_EQ(Entry(key), "printed 1");
    EXPECT_EQ(base::WallTime(base::Duration(reported_ns.load())) - start, c.reported_after);
    EXPECT_EQ(Link().CurrentState().link, kConnected);
    shop_->Reset(ShopRoute::kAck);
    during_wait_ = nullptr;
  }
}

TEST_F(LoopTest, ALeaseThatStoppedAtItsLimitIsFollowedByTheNextRoundAtOnce) {
  // 70 jobs wait at the server: 50 leases' worth in a round, then 20.
  int offered = 0;
  shop_->Handle(ShopRoute::kJobs, [&](const ShopRequest&) {
    std::vector<std::string> page;
    for (int j = 0; j < 10; ++j, ++offered) {
      const std::string id = "j" + std::to_string(offered);
      page.push_back(JobJSON(id, "p1", offered + 1, "k-" + id));
    }
    return Page(page, offered < 70);
  });
  const auto waits = RunRounds(2);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(offered, 70);
  EXPECT_FALSE(waits[0].nudged);
  EXPECT_EQ(waits[0].wait, Seconds(0));
  EXPECT_EQ(waits[0].hold, Seconds(0));
  // The rest fit in one lease: the next round waits for what is due.
  EXPECT_EQ(waits[1].wait, Seconds(30));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM print_job WHERE state = 'spooled'"), "70");
}

// A step of the PC's clock, back or forward by an hour, moves none of the loop's due times: a
// print that nudges the loop right after the step starts a round that only leases, and the
// rounds of a quiet shop keep their rhythm of sync, heartbeat, the question of what changed
// while a page watches and the documents while due, on the same access token.
TEST_F(LoopTest, AStepOfTheWallClockMovesNoDueTime) {
  StoreRoles offline(Store());
  hooks_.offline = &offline;
  hooks_.watching = [] { return true; };
  // The documents stay due: each round tries them again once a poll interval has passed.
  shop_->Answer(ShopRoute::kDocuments, ShopAnswer::Error(500, "down", "no"));
  for (const ::quarnel::testing::WallStep& c : ::quarnel::testing::kWallStepsOfAnHour) {
    SCOPED_TRACE(c.name);
    link_.reset();
    shop_->ClearRequests();
    const std::size_t first = waits_.size();
    during_wait_ = [&](std::size_t n) {
      if (n != first) return;
      StepWall(c.by);
      link_->Nudge();
    };

    const auto waits = RunRounds(3);

    std::vector<base::Duration> got;
    for (const Waited& w : waits) got.push_back(w.wait);
    EXPECT_THAT(got, ElementsAre(Seconds(30), Seconds(30), Seconds(30)));
    EXPECT_TRUE(waits.at(0).nudged);
    // Rounds at 0, 0 (the nudge) and 30 seconds: all but the nudged one are due everything.
    for (const ShopRoute route :
         {ShopRoute::kSync, ShopRoute::kHeartbeat, ShopRoute::kChanges, ShopRoute::kDocuments}) {
      EXPECT_EQ(shop_->Count(route), 2u) << fakes::RouteName(route);
    }
    EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 3u);
    EXPECT_EQ(shop_->Count(ShopRoute::kSession), 1u);  // its hour is not over
    during_wait_ = nullptr;
  }
}

// A round that handed a job back holds a nudge for a second from its start, also when the PC's
// clock is set during the round.
TEST_F(LoopTest, AStepOfTheWallClockDuringARoundMovesNoHold) {
  int i = 0;
  for (const ::quarnel::testing::WallStep& c : ::quarnel::testing::kWallStepsOfAnHour) {
    SCOPED_TRACE(c.name);
    link_.reset();
    shop_->ClearRequests();
    const std::string key = "k" + std::to_string(++i);
    Spooled(key, "p1", "j" + std::to_string(i), i);
    Ended(key, store::State::kFailed, "out of paper", /*retryable=*/true);
    shop_->Handle(ShopRoute::kHeartbeat, [&](const ShopRequest& r) {
      StepWall(c.by);
      return shop_->BuiltIn(r);
    });
    const auto waits = RunRounds(1);
    EXPECT_EQ(shop_->Count(ShopRoute::kNack), 1u);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].hold, Seconds(1));
    shop_->Reset(ShopRoute::kHeartbeat);
  }
}

TEST_F(LoopTest, RunEndsWithItsContextDuringAWait) {
  Uplink& link = Link(/*real_time=*/true);
  const base::Context run = base::Context::Background().WithCancel();
  std::thread loop([&] { link.Run(run); });
  ASSERT_TRUE(Eventually([&] { return link.CurrentState().link == kConnected; }));
  run.Cancel();
  loop.join();  // the 30 seconds' wait ends with the context
  EXPECT_EQ(shop_->Count(ShopRoute::kSync), 1u);
}

}  // namespace
}  // namespace quarnel::uplink::testing
