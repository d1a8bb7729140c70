/*
 * Runs whole rounds of the uplink loop against a scripted shop server and checks what became of
 * the print jobs. A test queues answers for the jobs route or seeds the spool with entries that
 * have ended, runs one or more rounds, and then reads four things: the requests the shop got, the
 * spool's rows, the printers woken and the log lines. Within a round the report of ended jobs goes
 * out before the lease, and several expectations rest on that order. Requests, wakes and log lines
 * add up over the rounds of a test, so later counts include earlier ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "uplink/testing/loop.h"

namespace quarnel::uplink::testing {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class JobsTest : public LoopTest {
 protected:
  // The bodies of the nacks the shop got, by job id.
  std::map<std::string, std::string> Nacks() const {
    std::map<std::string, std::string> out;
    // A later nack of the same job replaces the earlier body, so the map's size counts distinct
    // jobs rather than requests.
    for (const auto& r : shop_->Requests(ShopRoute::kNack)) out[r.job_id] = r.body;
    return out;
  }
  // Counts the requests sent, including those the shop answered with an error, which lets a test
  // tell a resent report from a dropped one.
  std::size_t Acks(const std::string& job_id) const {
    std::size_t n = 0;
    for (const auto& r : shop_->Requests(ShopRoute::kAck)) n += r.job_id == job_id;
    return n;
  }
};

// The shop says "more" every time and no page is empty, so nothing but the lease's own limit of
// five pages can end it. The fresh id and key on each page keep the jobs from being taken as
// duplicates.
TEST_F(JobsTest, LeasesTenAPageUpToFivePages) {
  std::atomic<int> served{0};
  shop_->Handle(ShopRoute::kJobs, [&](const ShopRequest&) {
    const std::string n = std::to_string(++served);
    return Page({JobJSON("j" + n, "p1", served, "k" + n)}, /*more=*/true);
  });
  RunRounds(1);
  const auto asked = shop_->Requests(ShopRoute::kJobs);
  ASSERT_EQ(asked.size(), 5u);
  for (const auto& r : asked) EXPECT_EQ(r.Param("limit"), "10");
  // The text is the entry's state and whether its report is settled: 0 while it is not, 1 once it
  // is.
  EXPECT_EQ(Entry("k5"), "spooled 0");
  EXPECT_EQ(Link().CurrentState().link, kConnected);
}

// An empty page ends the lease even when the server claims more; without that check the loop would
// go on asking, up to five times a round. FailNext also serves to queue an ordinary answer for the
// next request.
TEST_F(JobsTest, MoreToComeWithAnEmptyPageStops) {
  shop_->FailNext(ShopRoute::kJobs, 1, Page({}, /*more=*/true));
  RunRounds(1);
  EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 1u);
}

// The lease gathers a page's printers in a set and wakes them after the page's last job is stored.
// Three jobs for p1 therefore give one wake, and by then all three are in the spool.
TEST_F(JobsTest, EachPrinterOfAPageIsWokenOnce) {
  OfferOnce({JobJSON("j1", "p1", 1, "k1"), JobJSON("j2", "p2", 2, "k2"),
             JobJSON("j3", "p1", 3, "k3"), JobJSON("j4", "p1", 4, "k4")});
  RunRounds(1);
  EXPECT_THAT(printers_.Woken(), UnorderedElementsAre("p1", "p2"));
  EXPECT_EQ(Query("SELECT group_concat(seq) FROM print_job WHERE printer_id = 'p1'"), "1,3,4");
}

TEST_F(JobsTest, AJobOfferedAgainIsAnsweredByWhatBecameOfIt) {
  const std::string job = JobJSON("j1", "p1", 7, "k1");
  OfferOnce({job});
  RunRounds(1);
  EXPECT_THAT(printers_.Woken(), ElementsAre("p1"));

  // Still waiting: a duplicate, and its printer is woken again.
  OfferOnce({job});
  RunRounds(1);
  // Any outcome but suppressed puts the printer in the wake set, so a duplicate adds a second
  // wake.
  EXPECT_EQ(printers_.Woken().size(), 2u);
  EXPECT_THAT(lines_->With("msg=leased").back(), HasSubstr("outcome=duplicate"));

  // Failed: reported first, then requeued by the lease of the same round.
  Ended("k1", store::State::kFailed, "jammed", true);
  OfferOnce({job});
  RunRounds(1);
  EXPECT_EQ(Nacks().at("j1"), R"({"error":"jammed","retryable":true,"uncertain":false})");
  EXPECT_EQ(Entry("k1"), "spooled 0");
  EXPECT_EQ(printers_.Woken().size(), 3u);
  EXPECT_THAT(lines_->With("msg=leased").back(), HasSubstr("outcome=requeued"));

  // Printed and acknowledged: offered again it is suppressed, not woken, and acknowledged
  // again in the same round.
  Ended("k1", store::State::kPrinted);
  OfferOnce({job});
  RunRounds(1);
  // The first ack comes from the report ahead of the lease. The suppressed offer then makes the
  // round report the entry once more, which gives the second.
  EXPECT_EQ(Acks("j1"), 2u);
  EXPECT_EQ(Entry("k1"), "printed 1");
  EXPECT_EQ(printers_.Woken().size(), 3u);
  EXPECT_THAT(lines_->With("msg=leased").back(), HasSubstr("outcome=suppressed"));
  EXPECT_THAT(Bodies(ShopRoute::kAck), ElementsAre(R"({"seq":7})", R"({"seq":7})"));
}

// Four jobs fail in different places: j-bad when its bytes are decoded, j-nokey and the one
// without an id in the check for missing fields, and j-local when the spool itself refuses the
// key. None of them may stop j-good, the last of the page.
TEST_F(JobsTest, UnusableJobsAreRefusedAndTheLeaseGoesOn) {
  // A page's ticket holds the spool key that one server job names.
  ASSERT_TRUE(Store().Tickets().AcceptLocal(ctx_, "t1", "p9", B("ticket")).Ok());
  OfferOnce({JobJSON("j-bad", "p1", 1, "k-bad", "not base64!"), JobJSON("j-nokey", "p1", 2, ""),
             JobJSON("", "p1", 3, "k-noid"), JobJSON("j-local", "p1", 4, "local:t1"),
             JobJSON("j-good", "p1", 5, "k-good")});
  RunRounds(2);

  const std::string refusal =
      R"({"error":"the bridge could not read this job","retryable":false,"uncertain":false})";
  const auto nacks = Nacks();
  // Four jobs are refused but three nacks go out: the one without an id fails before any request
  // is made, and leaves just the warning checked below.
  EXPECT_EQ(nacks.size(), 3u);
  EXPECT_EQ(nacks.at("j-bad"), refusal);
  EXPECT_EQ(nacks.at("j-nokey"), refusal);
  EXPECT_EQ(nacks.at("j-local"), refusal);
  EXPECT_EQ(lines_->With("a leased job cannot be used").size(), 4u);
  EXPECT_THAT(lines_->With("could not refuse an unusable job").at(0), HasSubstr("no id"));

  // The rest of the page was leased, the ticket is untouched, and the rounds succeed.
  EXPECT_EQ(Entry("k-good"), "spooled 0");
  EXPECT_EQ(Entry("k-noid"), "<none>");
  // The row still names p9 and not the p1 of j-local, so the server's job did not overwrite the
  // ticket.
  EXPECT_EQ(Query("SELECT printer_id || ' ' || state FROM print_job WHERE key = 'local:t1'"),
            "p9 spooled");
  EXPECT_THAT(printers_.Woken(), ElementsAre("p1"));
  EXPECT_EQ(Link().CurrentState().link, kConnected);
  EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 2u);
}

// The bytes are decoded before the fields are checked, so the payloads here must be decodable or
// the error would be about them instead. With three fields missing the first two are joined by a
// comma and the last by "and".
TEST_F(JobsTest, AnUnusableJobIsLoggedWithWhatItLacks) {
  struct Case {
    std::string job;
    std::string logged;  // the line's job and error
  };
  const Case cases[] = {
      {JobJSON("j1", "p1", 1, ""), R"(job=j1 error="the job has no idempotency key")"},
      {JobJSON("j2", "", 2, "k2"), R"(job=j2 error="the job has no printer id")"},
      {JobJSON("", "p1", 3, "k3"), R"(job="" error="the job has no id")"},
      {JobJSON("j4", "", 4, ""),
       R"(job=j4 error="the job has no idempotency key and no printer id")"},
      {JobJSON("", "", 5, ""),
       R"(job="" error="the job has no idempotency key, no printer id and no id")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    OfferOnce({c.job});
    RunRounds(1);
    const auto said = lines_->With("a leased job cannot be used");
    ASSERT_FALSE(said.empty());
    EXPECT_THAT(said.back(), AllOf(HasSubstr("level=ERROR"), HasSubstr(c.logged)));
  }
  // One line for each case: an unusable job is logged once and the rounds that follow do not
  // repeat it.
  EXPECT_EQ(lines_->With("a leased job cannot be used").size(), std::size(cases));
}

TEST_F(JobsTest, APageTooLongToReadIsLeasedAgainAJobAtATime) {
  // The bridge reads 4 KiB of an answer here; one job of the page is longer than that.
  api_options_.max_answer_bytes = 4096;
  const std::string big = JobJSON("j-big", "p1", 2, "k-big", std::string(8192, 'A'));
  // These four answers are used up in order. The first is too long as a whole, which refuses
  // nothing yet, since at a limit of ten the long job could be any of the page.
  shop_->FailNext(ShopRoute::kJobs, 1,
                  Page({JobJSON("j1", "p1", 1, "k1"), big, JobJSON("j3", "p2", 3, "k3")}, true));
  shop_->FailNext(ShopRoute::kJobs, 1, Page({JobJSON("j1", "p1", 1, "k1")}, true));
  shop_->FailNext(ShopRoute::kJobs, 1, Page({big}, true));
  shop_->FailNext(ShopRoute::kJobs, 1, Page({JobJSON("j3", "p2", 3, "k3")}));
  RunRounds(1);

  std::vector<std::string> limits;
  // The first page is cut at limit 10 and asked again at 1, which brings j1. The next request,
  // still at 1, is cut too, so j-big must be the long one; it is refused and the limit returns to
  // 10, which brings j3.
  for (const auto& r : shop_->Requests(ShopRoute::kJobs)) limits.push_back(r.Param("limit"));
  // The cut page again as a page of one; once the long job is refused, pages of ten again.
  EXPECT_THAT(limits, ElementsAre("10", "1", "1", "10"));
  EXPECT_EQ(Nacks().at("j-big"),
            R"({"error":"the bridge could not read this job: it is longer than the 4096 bytes )"
            R"(the bridge reads","retryable":false,"uncertain":false})");
  EXPECT_THAT(lines_->With("a leased job cannot be used").at(0),
              AllOf(HasSubstr("job=j-big"), HasSubstr("4096 bytes")));
  EXPECT_EQ(Entry("k1"), "spooled 0");
  EXPECT_EQ(Entry("k3"), "spooled 0");
  EXPECT_EQ(Entry("k-big"), "<none>");
  EXPECT_THAT(printers_.Woken(), UnorderedElementsAre("p1", "p2"));
  EXPECT_EQ(Link().CurrentState().link, kConnected);
}

TEST_F(JobsTest, AJobTooLongToReadWhoseIdIsCutIsSaidOnceAndTheRoundGoesOn) {
  api_options_.max_answer_bytes = 4096;
  // The id comes after the bytes, so it is cut too: the job cannot be named to refuse it.
  const std::string big = R"({"bytesBase64":")" + std::string(8192, 'A') +
                          R"(","id":"j-big","printerId":"p1","seq":1,"idempotencyKey":"k-big"})";
  // This answer stays in place for both rounds, so each of them meets the same cut job.
  shop_->Answer(ShopRoute::kJobs, Page({big}));
  Spooled("k-done", "p1", "j-done", 4);
  Ended("k-done", store::State::kPrinted);
  hooks_.watching = [] { return true; };  // so that the round asks what changed after the lease
  const auto waits = RunRounds(2);

  // Each round asks for jobs twice, at limit 10 and then at 1, and gives up because there is no id
  // to refuse. The ack stands before the first lease, and the changes and heartbeat steps still
  // run after the last.
  EXPECT_THAT(Routes(), ElementsAre("session", "sync", "ack", "jobs", "jobs", "changes",
                                    "heartbeat", "sync", "jobs", "jobs", "changes", "heartbeat"));
  EXPECT_EQ(Entry("k-done"), "printed 1");
  EXPECT_EQ(shop_->Count(ShopRoute::kNack), 0u);
  const auto said = lines_->With("its id cannot be read to refuse it");
  // One line for two rounds: the flag that holds it back is cleared by a lease that meets no cut
  // page, and there was none.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said.at(0), AllOf(HasSubstr("level=ERROR"), HasSubstr("limit=4096")));
  // The lease does not fail the round: the poll and the heartbeat keep their times.
  EXPECT_EQ(waits.at(0).wait, std::chrono::seconds(30));
  EXPECT_EQ(Link().CurrentState().link, kConnected);
}

TEST_F(JobsTest, AJobHandedBackTwiceForOneReasonWithinAMinuteIsSaidOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> reasons;  // one hand-back each, 20 seconds apart unless `apart`
    base::Duration apart;
    bool said;
    base::Duration step{0};  // the PC's clock is set by this much after each hand-back
  };
  // With one reason at 0, 20 and 40 seconds, the second hand-back logs the warning and the third
  // finds it already said. At exactly 60 seconds the earlier record is dropped, so the job counts
  // as new. Only the last reason is kept, so "no printer" after "jammed" starts afresh. The last
  // two cases step the PC's clock by an hour, which must change nothing because the age is
  // measured on the steady clock.
  const std::vector<Case> cases = {
      {"the same reason",
       {"no printer", "no printer", "no printer"},
       std::chrono::seconds(20),
       true},
      {"a minute apart", {"no printer", "no printer"}, std::chrono::seconds(60), false},
      {"another reason", {"no printer", "jammed", "no printer"}, std::chrono::seconds(20), false},
      {"a minute apart, the clock set back an hour",
       {"no printer", "no printer"},
       std::chrono::seconds(60),
       false,
       -std::chrono::hours(1)},
      {"20 seconds apart, the clock set forward an hour",
       {"no printer", "no printer"},
       std::chrono::seconds(20),
       true,
       std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New log lines and no link left from the case before, so that the count below belongs to this
    // case alone.
    lines_ = std::make_shared<LogLines>();
    link_.reset();
    const std::string key = "k-" + c.name;
    for (const std::string& reason : c.reasons) {
      Spooled(key, "p1", "j-" + c.name, 1);  // accepted, then requeued
      Ended(key, store::State::kFailed, reason, /*retryable=*/true);
      const base::SteadyTime before = Steady();
      RunRounds(1);
      // The round may itself move the steady clock; taking that off keeps the starts of two rounds
      // exactly `apart` from each other, which the 60-second cases need to meet the limit.
      Advance(c.apart - (Steady() - before));
      StepWall(c.step);
    }
    const auto said = lines_->With("handed back again for the same reason");
    ASSERT_EQ(said.size(), c.said ? 1u : 0u);
    if (c.said) {
      EXPECT_THAT(said.at(0), AllOf(HasSubstr("level=WARN"), HasSubstr("j-" + c.name),
                                    HasSubstr("no printer")));
    }
  }
}

// Covers the three ways an entry is reported: printed as an ack with its seq, failed as a nack
// carrying the entry's own retryable flag, uncertain as a nack with fixed flags. The seqs differ,
// so the single ack body shows which job it was for.
TEST_F(JobsTest, EndedJobsAreAcknowledgedOrRefusedWithTheirDetail) {
  Spooled("k-printed", "p1", "j-printed", 3);
  Ended("k-printed", store::State::kPrinted);
  Spooled("k-retry", "p1", "j-retry", 4);
  Ended("k-retry", store::State::kFailed, "the printer cannot be reached", true);
  Spooled("k-final", "p1", "j-final", 5);
  Ended("k-final", store::State::kFailed, "refused", false);
  Spooled("k-cut", "p1", "j-cut", 6);
  Ended("k-cut", store::State::kUncertain, "the printer closed mid-job");
  // Even an uncertain entry that says retryable is never sent as retryable.
  Exec("UPDATE print_job SET retryable = 1 WHERE key = 'k-cut'");

  RunRounds(1);

  EXPECT_THAT(Bodies(ShopRoute::kAck), ElementsAre(R"({"seq":3})"));
  const auto nacks = Nacks();
  EXPECT_EQ(nacks.at("j-retry"),
            R"({"error":"the printer cannot be reached","retryable":true,"uncertain":false})");
  EXPECT_EQ(nacks.at("j-final"), R"({"error":"refused","retryable":false,"uncertain":false})");
  EXPECT_EQ(nacks.at("j-cut"),
            R"({"error":"the printer closed mid-job","retryable":false,"uncertain":true})");
  // A nacked entry is settled in the spool just like an acknowledged one, the retryable one
  // included.
  for (const char* key : {"k-printed", "k-retry", "k-final", "k-cut"}) {
    EXPECT_THAT(Entry(key), HasSubstr(" 1")) << key;
  }
}

// These four statuses count as final: the report is logged, marked as settled and the round goes
// on as a success. Just one failure is queued, so a resend in the second round would be accepted
// and show up as a second ack.
TEST_F(JobsTest, ReportsTheServerWillNotTakeAreDropped) {
  for (int status : {404, 409, 410, 422}) {
    SCOPED_TRACE(status);
    const std::string n = std::to_string(status);
    Spooled("k" + n, "p1", "j" + n, status);
    Ended("k" + n, store::State::kPrinted);
    shop_->FailNext(ShopRoute::kAck, 1, ShopAnswer::Error(status, "gone", "no such job"));
    RunRounds(2);
    EXPECT_EQ(Entry("k" + n), "printed 1");
    EXPECT_EQ(Acks("j" + n), 1u);  // never sent again
    EXPECT_THAT(lines_->With("the server would not take a report; it is dropped").back(),
                HasSubstr("job=j" + n));
    EXPECT_EQ(Link().CurrentState().link, kConnected);
  }
}

// A 500 is not final, so the report returns before k1 is marked as settled and before k2 is tried.
// Both stay in the spool for the next round, at the price of the server possibly hearing of k1
// twice.
TEST_F(JobsTest, AReportThatFailsOtherwiseIsSentInTheNextRound) {
  Spooled("k1", "p1", "j1", 1);
  Ended("k1", store::State::kPrinted);
  Spooled("k2", "p1", "j2", 2);
  Ended("k2", store::State::kPrinted);
  shop_->FailNext(ShopRoute::kAck, 1, ShopAnswer::Error(500, "", ""));
  RunRounds(1);
  EXPECT_EQ(Entry("k1"), "printed 0");
  EXPECT_EQ(Entry("k2"), "printed 0");  // the report stopped at the first failure
  EXPECT_EQ(Link().CurrentState().link, kOffline);
  RunRounds(1);
  EXPECT_EQ(Entry("k1"), "printed 1");
  EXPECT_EQ(Entry("k2"), "printed 1");
  // The failed attempt and the resend; this holds because the spool gives k1 ahead of k2.
  EXPECT_EQ(Acks("j1"), 2u);
  EXPECT_THAT(lines_->With("it is dropped"), IsEmpty());
}

}  // namespace
}  // namespace quarnel::uplink::testing
