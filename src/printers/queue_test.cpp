#include "printers/queue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/escpos/fake_printer.h"
#include "printers/store_roles.h"
#include "printers/tcp.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/eventually.h"
#include "support/fake_clocks.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace quarnel::printers {
namespace {

using namespace std::chrono_literals;
using fakes::FakePrinter;
using quarnel::testing::Eventually;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A job many times what the fake printer's connection holds unread: its send cannot end while
// the printer reads nothing, nor have its last byte acknowledged by a printer that reset first.
Bytes Large() { return Bytes(16 * FakePrinter::kReceiveBuffer, 'x'); }

// A queue over a real store in a temporary directory, printing to the fake network printer.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::testing::OpenStore(dir_.File("bridge.db"));
    ASSERT_NE(store_, nullptr);
    spool_ = std::make_shared<printers::StoreRoles>(store_);
    tcp_ = std::make_shared<TCP>(printer_.Addr(), TCPOptions{.answer_timeout = 200ms});
  }
  void TearDown() override {
    stop();
    queue_.reset();
    if (store_) {
      ASSERT_TRUE(store_->Close().Ok());
    }
  }

  void job(std::string key, std::string printer, std::int64_t seq, Bytes bytes) {
    auto r = store_->Spool().Accept(ctx_, {key, printer, "job-" + key, seq, std::move(bytes)});
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
  }
  void ticket(std::string key, std::string printer, Bytes bytes) {
    auto r = store_->Tickets().AcceptLocal(ctx_, key, printer, bytes);
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
  }
  // Makes the queue for "p1" (serving `lanes` when given; printing to the fake printer unless
  // given another transport) and runs it.
  void start(QueueOptions options = {}, std::function<std::vector<Lane>()> lanes = {},
             std::shared_ptr<Transport> transport = nullptr) {
    queue_ = std::make_unique<Queue>(
        "p1", transport ? transport : tcp_, spool_, quarnel::testing::LoggerTo(sink_),
        std::move(options),
        QueueHooks{[this] { ++outcomes_; }, [this] { ++changes_; }, std::move(lanes)});
    run_ctx_ = ctx_.WithCancel();
    runner_ = std::jthread([this] { queue_->Run(run_ctx_); });
  }
  void stop() {
    run_ctx_.Cancel();
    runner_ = {};
  }
  // Whether the queue has called its outcome hook `n` times, every outcome of those passes
  // recorded, within the time. The wait asks nothing of the store, whose one connection the queue
  // needs for each step of a pass.
  bool passed(int n) {
    return Eventually([&] { return outcomes_ >= n; });
  }
  // Whether the queue has called its change hook `n` times within the time. The queue calls it
  // after it lets go of its lock, so a new health may be seen before the hook has counted it.
  bool changed(int n) {
    return Eventually([&] { return changes_ >= n; });
  }
  // The ended server jobs by key.
  std::map<std::string, store::Entry> ended() {
    std::map<std::string, store::Entry> out;
    auto list = store_->Spool().Unreported(ctx_);
    EXPECT_TRUE(list.Ok());
    for (auto& e : *list) out[e.key] = e;
    return out;
  }
  store::Entry local(std::string key) {
    auto e = store_->Tickets().LocalEntry(ctx_, key);
    EXPECT_TRUE(e.Ok() && e->has_value());
    return **e;
  }

  base::Context ctx_ = base::Context::Background();
  base::Context run_ctx_ = ctx_.WithCancel();
  quarnel::testing::TempDir dir_{"queue-test"};
  FakePrinter printer_;
  std::shared_ptr<TCP> tcp_;
  std::shared_ptr<quarnel::testing::LogLines> sink_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Spool> spool_;
  std::unique_ptr<Queue> queue_;
  std::atomic<int> outcomes_{0};
  std::atomic<int> changes_{0};
  std::jthread runner_;
};

TEST_F(QueueTest, TicketsFirstThenServerJobsInSequence) {
  job("s2", "p1", 2, B("second"));
  job("s1", "p1", 1, B("first"));
  job("other", "p9", 1, B("not ours"));
  ticket("t1", "p1", B("ticket one"));
  ticket("t2", "p1", B("ticket two"));
  start();
  ASSERT_TRUE(passed(1));
  EXPECT_EQ(ended().size(), 2u);
  ASSERT_TRUE(printer_.WaitEnded(5, 5s));  // the status check, then four jobs
  std::vector<Bytes> got;
  for (std::size_t i = 1; i < 5; ++i) got.push_back(printer_.Received(i));
  EXPECT_EQ(got, (std::vector<Bytes>{B("ticket one"), B("ticket two"), B("first"), B("second")}));
  EXPECT_EQ(ended()["s1"].state, store::State::kPrinted);
  EXPECT_EQ(local("t2").state, store::State::kPrinted);
  EXPECT_EQ(queue_->Health().reach, kReachable);
  stop();
  EXPECT_EQ(outcomes_, 1);  // one pass sent; later ones found nothing
  bool logged = false;
  for (const std::string& line : sink_->With("")) {
    EXPECT_NE(line.find(" printer=p1"), std::string::npos) << line;
    if (line.find("msg=printed printer=p1 key=s1 seq=1 bytes=5") != std::string::npos)
      logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_F(QueueTest, ServerJobGoesFirstAfterTwentyTicketsInARow) {
  job("srv", "p1", 1, B("server"));
  for (int i = 0; i < 25; ++i) {
    ticket(fmt::format("t{:02}", i), "p1", B(fmt::format("ticket {:02}", i)));
  }
  start({.quiet = true});
  ASSERT_TRUE(printer_.WaitEnded(26, 10s));
  std::vector<Bytes> got;
  for (std::size_t i = 0; i < 26; ++i) got.push_back(printer_.Received(i));
  std::vector<Bytes> want;
  for (int i = 0; i < 20; ++i) want.push_back(B(fmt::format("ticket {:02}", i)));
  want.push_back(B("server"));
  for (int i = 20; i < 25; ++i) want.push_back(B(fmt::format("ticket {:02}", i)));
  EXPECT_EQ(got, want);
}

TEST_F(QueueTest, UnreachablePrinterFailsTheJobAndGivesTheOthersBack) {
  std::string addr = printer_.Addr();
  printer_.Close();
  job("a", "p1", 1, B("a"));
  job("b", "p1", 2, B("b"));
  job("c", "p2", 1, B("c"));
  ticket("t-p2", "p2", B("a ticket of a lane without tickets"));
  start({.quiet = true}, [] { return std::vector<Lane>{{"p1", true}, {"p2", false}}; });
  ASSERT_TRUE(passed(1));
  auto e = ended();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e["a"].state, store::State::kFailed);
  EXPECT_TRUE(e["a"].retryable);
  EXPECT_EQ(e["a"].detail,
            "printer " + addr + " unreachable: connect " + addr + ": connection refused");
  for (const char* key : {"b", "c"}) {
    EXPECT_EQ(e[key].state, store::State::kFailed);
    EXPECT_TRUE(e[key].retryable);
    EXPECT_EQ(e[key].detail, "not tried: the printer could not be reached for an earlier ticket");
  }
  EXPECT_EQ(local("t-p2").state, store::State::kSpooled);
  EXPECT_EQ(queue_->Health().reach, kUnreachable);
  EXPECT_EQ(changes_, 1);

  // A page's ticket goes back to wait, and is tried again at the next pass.
  ticket("t1", "p1", B("t1"));
  job("d", "p1", 3, B("d"));
  queue_->Wake();
  ASSERT_TRUE(passed(2));
  store::Entry t1 = local("t1");
  EXPECT_EQ(t1.state, store::State::kSpooled);
  EXPECT_NE(t1.detail.find("unreachable"), std::string::npos);
  EXPECT_EQ(ended()["d"].detail,
            "not tried: the printer could not be reached for an earlier ticket");
  queue_->Wake();
  ASSERT_TRUE(passed(3));
  EXPECT_EQ(local("t1").state, store::State::kSpooled);
}

TEST_F(QueueTest, ResetPartWayIsUncertainAndTheNextJobPrints) {
  printer_.ResetAfter(1000);
  job("big", "p1", 1, Large());
  job("small", "p1", 2, B("small"));
  start({.quiet = true});
  ASSERT_TRUE(passed(1));
  auto e = ended();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e["big"].state, store::State::kUncertain);
  // The transport's account of the send: how far it got (its write, or the acknowledgements of
  // what it wrote, as the kernels' buffers had room) and the reset.
  EXPECT_NE(e["big"].detail.find(fmt::format(" of {} bytes", Large().size())), std::string::npos)
      << e["big"].detail;
  EXPECT_NE(e["big"].detail.find("connection reset by peer"), std::string::npos) << e["big"].detail;
  EXPECT_EQ(e["small"].state, store::State::kPrinted);
  EXPECT_EQ(queue_->Health().reach, kReachable);
}

TEST_F(QueueTest, HealthFollowsTheStatusAnswers) {
  printer_.Answer(2, {0x16});
  printer_.Answer(4, {0x1E});
  base::WallTime fake_now = base::FromUnixMillis(1'800'000'000'000);
  std::atomic<int> stamps{0};
  start({.status_every = 50ms, .now = [&] { return fake_now + std::chrono::seconds(++stamps); }});
  ASSERT_TRUE(Eventually([&] {
    return queue_->Health() ==
           Health{kReachable, {kPaperLow, kCoverOpen}, fake_now + std::chrono::seconds(1)};
  })) << queue_->Health().status.cover;
  ASSERT_TRUE(changed(1));
  EXPECT_EQ(changes_, 1);
  // The same answers again: the check time moves, Changed is not called. The third check's
  // stamp comes after the second check's call of the hook, had it made one.
  ASSERT_TRUE(Eventually([&] { return stamps >= 3; }));
  EXPECT_EQ(changes_, 1);
  printer_.Answer(2, {0x12});
  printer_.Answer(4, {0x12});
  ASSERT_TRUE(Eventually([&] {
    return queue_->Health().status == Status{kPaperOK, kCoverClosed};
  }));
  ASSERT_TRUE(changed(2));
  EXPECT_EQ(changes_, 2);
  printer_.Close();
  ASSERT_TRUE(Eventually([&] { return queue_->Health().reach == kUnreachable; }));
  EXPECT_EQ(queue_->Health().status, Status{});
  ASSERT_TRUE(changed(3));
  EXPECT_EQ(changes_, 3);
}

TEST_F(QueueTest, QuietQueueNeverAsks) {
  start({.status_every = 20ms, .quiet = true});
  // Seven times the period between questions: a queue that asks would have asked by then.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(printer_.Connections(), 0u);
  EXPECT_EQ(queue_->Health(), Health{});
  job("a", "p1", 1, B("a"));
  ASSERT_TRUE(Eventually([&] { return queue_->Health().reach == kReachable; }));
  EXPECT_EQ(queue_->Health().status, Status{});
}

TEST_F(QueueTest, StopGivesASendItsGraceThenRecordsIt) {
  printer_.StopReading(true);
  job("big", "p1", 1, Large());
  job("next", "p1", 2, B("next"));
  start({.stop_grace = 300ms, .quiet = true});
  // Connected: the job is journalled as printing and its send is under way, blocked on the
  // printer that reads nothing.
  ASSERT_TRUE(Eventually([&] { return printer_.Connections() == 1; }));
  auto stopped_at = base::SteadyClock::now();
  stop();
  auto took = base::SteadyClock::now() - stopped_at;
  EXPECT_GE(took, 300ms);
  // Far below the 30 s the send would take without the grace's cut, with room for a slow
  // machine (or ThreadSanitizer) to record the job.
  EXPECT_LT(took, 10s);
  auto e = ended();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e["big"].state, store::State::kUncertain);
  auto next = store_->Printing().NextOf(ctx_, {}, {"p1"});
  ASSERT_TRUE(next.Ok() && next->has_value());
  EXPECT_EQ((*next)->key, "next");  // no further entry was taken
}

// A transport that records what a send's context carries.
class Recorder : public Transport {
 public:
  SendResult Send(const SendContext& ctx, const Bytes& bytes) override {
    base::MutexLock lock(mu);
    names.push_back(JobName(ctx));
    stopping = Stopping(ctx).has_value();
    limit = *ctx.Deadline() - base::SteadyClock::now();
    return {bytes.size(), {}};
  }
  base::Result<printers::Status> Status(const base::Context&) override {
    return printers::Status{};
  }
  base::Mutex mu;
  std::vector<std::string> names GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  base::Duration limit GUARDED_BY(mu){};
};

// A recorder whose jobs may take longer than the queue's default.
class UnhurriedRecorder : public Recorder {
 public:
  std::optional<base::Duration> SendTimeout() const override { return 180s; }
};

// A transport that counts its status checks and takes every job.
class CountingChecks : public Transport {
 public:
  SendResult Send(const SendContext&, const Bytes& bytes) override { return {bytes.size(), {}}; }
  base::Result<printers::Status> Status(const base::Context&) override {
    ++checks;
    return printers::Status{};
  }
  std::atomic<int> checks{0};
};

// The status checks keep their rhythm on the steady clock whatever the wall clock does; a check
// is still stamped with the wall clock's time.
TEST_F(QueueTest, AStepOfTheWallClockNeitherBringsAStatusCheckForwardNorHoldsItBack) {
  std::int64_t seq = 0;
  for (const base::Duration step : {base::Duration(1h), base::Duration(-1h)}) {
    SCOPED_TRACE(step > 0s ? "forward" : "back");
    quarnel::testing::FakeClocks clocks;
    auto counting = std::make_shared<CountingChecks>();
    outcomes_ = 0;
    start({.status_every = 30s, .now = clocks.WallFn(), .steady = clocks.SteadyFn()}, {}, counting);
    ASSERT_TRUE(Eventually([&] { return counting->checks == 1; }));
    // Each job wakes the queue for a pass, before which a check that has fallen due is made;
    // the pass's outcome shows that the wake-up has been served.
    int passes = 0;
    const auto passAfter = [&](base::Duration advance) {
      clocks.Advance(advance);
      ++seq;
      job("s" + std::to_string(seq), "p1", seq, B("x"));
      queue_->Wake();
      return passed(++passes);
    };
    clocks.StepWall(step);
    ASSERT_TRUE(passAfter(0s));
    EXPECT_EQ(counting->checks, 1);
    ASSERT_TRUE(passAfter(29s));
    EXPECT_EQ(counting->checks, 1);
    ASSERT_TRUE(passAfter(1s));
    EXPECT_EQ(counting->checks, 2);
    EXPECT_EQ(queue_->Health().checked_at, clocks.Wall());  // the stepped wall clock's time
    stop();
  }
}

TEST_F(QueueTest, SendsCarryTheJobNameTheStopSignalAndTheLimit) {
  auto recorder = std::make_shared<UnhurriedRecorder>();
  auto q = std::make_shared<Queue>("p1", recorder, spool_, base::Logger::Discard(), QueueOptions{},
                                   QueueHooks{[this] { ++outcomes_; }});
  EXPECT_EQ(q->SendTimeout(), 180s);
  EXPECT_EQ(
      Queue("p1", std::make_shared<Recorder>(), spool_, base::Logger::Discard()).SendTimeout(),
      20s);
  job("s7", "p1", 7, B("x"));
  base::Context run = ctx_.WithCancel();
  std::jthread t([&] { q->Run(run); });
  ASSERT_TRUE(passed(1));
  run.Cancel();
  t = {};
  base::MutexLock lock(recorder->mu);
  EXPECT_EQ(recorder->names, std::vector<std::string>{"ticket 7 (job-s7)"});
  EXPECT_TRUE(recorder->stopping);
  EXPECT_GT(recorder->limit, 170s);
  EXPECT_LE(recorder->limit, 180s);
}

}  // namespace
}  // namespace quarnel::printers
