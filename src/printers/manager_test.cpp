// The printer manager end to end: a real store in a temporary directory as its spool, and fake
// network printers on loopback.
#include "printers/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "fakes/escpos/fake_printer.h"
#include "printers/open.h"
#include "printers/store_roles.h"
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

// A transport whose send holds on, whatever its signal says, until the test lets it go.
class StuckTransport : public Transport {
 public:
  SendResult Send(const SendContext&, const Bytes& bytes) override {
    base::MutexLock lock(mu_);
    sending_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&]() REQUIRES(mu_) { return released_; });
    return {bytes.size(), base::OkStatus()};
  }
  base::Result<printers::Status> Status(const base::Context&) override {
    return printers::Status{};
  }
  bool WaitSending() {
    base::MutexLock lock(mu_);
    return cv_.wait_for(lock, 10s, [&]() REQUIRES(mu_) { return sending_; });
  }
  void Release() {
    base::MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool sending_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

using quarnel::testing::Eventually;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = store::testing::OpenStore(dir_.File("bridge.db"));
    ASSERT_NE(store_, nullptr);
    spool_ = std::make_shared<printers::StoreRoles>(store_);
    // Printer ids are unique to the test: the device registry belongs to the process.
    prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-";
  }
  // A queue that the stuck transport holds can end.
  void TearDown() override { stuck_->Release(); }

  // A manager on the test's clocks, counting its outcomes.
  std::unique_ptr<Manager> manager(ManagerOptions options = {}) {
    options.now = clocks_.WallFn();
    options.steady = clocks_.SteadyFn();
    return std::make_unique<Manager>(spool_, quarnel::testing::LoggerTo(sink_), std::move(options),
                                     ManagerHooks{.outcome = [this] { ++outcomes_; }});
  }

  std::string id(std::string_view name) const { return prefix_ + std::string(name); }

  Config tcp(std::string_view name, std::string address) const {
    Config c;
    c.id = id(name);
    c.transport = "tcp";
    c.address = std::move(address);
    c.no_status_query = true;  // a status check only connects: the printers receive job bytes only
    return c;
  }

  // A printer of the transport "stuck", which the stuck opener drives with `stuck_`.
  Config stuck(std::string_view name) const {
    Config c;
    c.id = id(name);
    c.transport = "stuck";
    c.address = "nowhere";
    return c;
  }
  OpenFn stuckOpener() const {
    return [stuck = stuck_](const Config& c) -> base::Result<std::shared_ptr<Transport>> {
      if (c.transport == "stuck") return std::shared_ptr<Transport>(stuck);
      return Open(c);
    };
  }

  void job(std::string_view name, std::string_view printer, std::string bytes, int seq = 1) {
    auto r = store_->Spool().Accept(
        ctx_, {id(name), id(printer), "job-" + std::string(name), seq, B(bytes)});
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
  }

  // The ended server job under the key, if it has ended.
  std::optional<store::Entry> ended(std::string_view name) {
    auto all = store_->Spool().Unreported(ctx_);
    EXPECT_TRUE(all.Ok()) << all.Err().Text();
    for (const store::Entry& e : *all) {
      if (e.key == id(name)) return e;
    }
    return std::nullopt;
  }

  std::vector<std::string> waiting() {
    auto ids = store_->Printing().Waiting(ctx_);
    EXPECT_TRUE(ids.Ok()) << ids.Err().Text();
    return *ids;
  }

  base::Context ctx_ = base::Context::Background();
  quarnel::testing::TempDir dir_{"manager-test"};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Spool> spool_;
  std::shared_ptr<quarnel::testing::LogLines> sink_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::atomic<int> outcomes_{0};
  quarnel::testing::FakeClocks clocks_;
  std::string prefix_;
  std::shared_ptr<StuckTransport> stuck_ = std::make_shared<StuckTransport>();
};

TEST_F(ManagerTest, EachJobGoesToItsPrinter) {
  FakePrinter a, b;
  auto m = manager();
  EXPECT_FALSE(m->Listed());
  m->Apply(ctx_, {tcp("a", a.Addr()), tcp("b", b.Addr())});
  EXPECT_TRUE(m->Listed());
  job("ja", "a", "for a");
  job("jb", "b", "for b");
  m->Wake(ctx_, id("a"));
  m->Wake(ctx_, id("b"));
  ASSERT_TRUE(Eventually([&] { return ended("ja") && ended("jb"); }));
  EXPECT_EQ(ended("ja")->state, store::State::kPrinted);
  EXPECT_EQ(ended("jb")->state, store::State::kPrinted);
  ASSERT_TRUE(Eventually([&] { return a.AllReceived() == B("for a"); }));
  ASSERT_TRUE(Eventually([&] { return b.AllReceived() == B("for b"); }));
  EXPECT_TRUE(Eventually([&] { return outcomes_.load() >= 1; }));

  auto driving = m->Driving("tcp");
  std::sort(driving.begin(), driving.end());
  auto want = std::vector<std::string>{a.Addr(), b.Addr()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(driving, want);
  EXPECT_TRUE(m->Driving("serial").empty());
  EXPECT_EQ(m->Health().size(), 2u);
}

TEST_F(ManagerTest, AChangeRestartsOnlyWhatChanged) {
  FakePrinter a, b, c;
  auto m = manager();
  m->Apply(ctx_, {tcp("a", a.Addr()), tcp("b", b.Addr())});
  // Each new queue checks its printer first: one connection per queue started.
  ASSERT_TRUE(Eventually([&] { return a.Connections() == 1 && b.Connections() == 1; }));

  m->Apply(ctx_, {tcp("a", a.Addr()), tcp("b", b.Addr())});  // the same list again
  m->Apply(ctx_, {tcp("a", a.Addr()), tcp("b", c.Addr())});  // b moved to another printer
  ASSERT_TRUE(Eventually([&] { return c.Connections() == 1; }));
  // A queue restarted by these calls would have checked its printer as soon as c's new queue
  // did, which has been seen: a short look more is enough.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.Connections(), 1u);
  EXPECT_EQ(b.Connections(), 1u);
  EXPECT_EQ(sink_->Count({"WARN"}), 0);

  job("jb", "b", "moved");
  m->Wake(ctx_, id("b"));
  ASSERT_TRUE(Eventually([&] { return ended("jb").has_value(); }));
  ASSERT_TRUE(Eventually([&] { return c.AllReceived() == B("moved"); }));
  EXPECT_TRUE(b.AllReceived().empty());
}

TEST_F(ManagerTest, OneDeviceIsNeverDrivenTwice) {
  FakePrinter p;
  const std::string port = std::to_string(p.Port());
  auto m = manager({.stop_wait = 100ms});
  // One printer listed twice under two spellings of its address: the second waits, and says so
  // once it has waited stop_wait.
  m->Apply(ctx_, {tcp("a", "localhost:" + port), tcp("b", "LocalHost:" + port)});
  ASSERT_TRUE(Eventually([&] {
    return sink_->Count({"level=WARN",
                         "msg=\"a printer's earlier queue has not ended; its new queue starts "
                         "when that one has\"",
                         "printer=" + id("b")}) == 1;
  }));
  auto health = m->Health();
  ASSERT_EQ(health.count(id("b")), 1u);
  EXPECT_EQ(health[id("b")].reach, kUnreachable);
  EXPECT_EQ(health[id("b")].checked_at, clocks_.Wall());

  job("jb", "b", "duplicate");
  job("ja", "a", "first");
  m->Wake(ctx_, id("a"));
  ASSERT_TRUE(Eventually([&] { return ended("ja").has_value(); }));
  // Waiting less than StuckAfter: nothing is given back.
  m->Wake(ctx_, id("b"));
  EXPECT_FALSE(ended("jb").has_value());

  clocks_.Advance(30s);
  ASSERT_TRUE(Eventually([&] { return outcomes_.load() == 1; }));  // a's pass that printed
  const int outcomes = outcomes_.load();
  m->Wake(ctx_, id("b"));
  auto given = ended("jb");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->state, store::State::kFailed);
  EXPECT_TRUE(given->retryable);
  EXPECT_EQ(given->detail, Manager::kStuck);
  EXPECT_EQ(outcomes_.load(), outcomes + 1);
  EXPECT_TRUE(Eventually([&] { return p.AllReceived() == B("first"); }));
}

// How long a printer has waited for an older queue is measured on the steady clock: a step of the
// wall clock neither gives its jobs back early nor holds them; its health keeps the wall clock's
// date of when it began to wait.
TEST_F(ManagerTest, AStepOfTheWallClockChangesNotWhenAWaitingPrintersJobsAreGivenBack) {
  for (const base::Duration step : {base::Duration(1h), base::Duration(-1h)}) {
    const std::string name = step > 0s ? "forward" : "back";
    SCOPED_TRACE(name);
    FakePrinter p;
    const std::string port = std::to_string(p.Port());
    auto m = manager();
    // One device under two printer ids: the second waits for the first's queue.
    m->Apply(ctx_, {tcp("a-" + name, "localhost:" + port), tcp("b-" + name, "LocalHost:" + port)});
    const base::WallTime began = clocks_.Wall();
    job("jb-" + name, "b-" + name, "waits");
    clocks_.StepWall(step);
    m->Wake(ctx_, id("b-" + name));
    EXPECT_FALSE(ended("jb-" + name).has_value());
    clocks_.Advance(29s);
    m->Wake(ctx_, id("b-" + name));
    EXPECT_FALSE(ended("jb-" + name).has_value());
    EXPECT_EQ(m->Health()[id("b-" + name)].checked_at, began);
    clocks_.Advance(1s);
    m->Wake(ctx_, id("b-" + name));
    auto given = ended("jb-" + name);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(given->detail, Manager::kStuck);
  }
}

TEST_F(ManagerTest, JobsThatNothingServesAreGivenBack) {
  FakePrinter a;
  auto m = manager();
  job("orphan", "gone", "nobody prints this");
  Config refused = tcp("r", a.Addr());
  refused.problem = "its description could not be read";
  job("jr", "r", "refused");

  m->Apply(ctx_, {tcp("a", a.Addr()), refused});
  auto orphan = ended("orphan");
  ASSERT_TRUE(orphan.has_value());
  EXPECT_EQ(orphan->state, store::State::kFailed);
  EXPECT_TRUE(orphan->retryable);
  EXPECT_EQ(orphan->detail, Manager::kNotDriven);
  auto jr = ended("jr");
  ASSERT_TRUE(jr.has_value());
  EXPECT_TRUE(jr->retryable);
  EXPECT_EQ(jr->detail,
            "printer " + id("r") + " cannot be driven: its description could not be read");
  EXPECT_EQ(outcomes_.load(), 1);
  EXPECT_EQ(m->Health()[id("r")], printers::Health{});

  // The same refusal again is not logged again; a giveBack with nothing to give calls nothing.
  m->Apply(ctx_, {tcp("a", a.Addr()), refused});
  EXPECT_EQ(sink_->Count({"level=ERROR", "msg=\"cannot drive a printer\"", "printer=" + id("r")}),
            1);
  EXPECT_EQ(outcomes_.load(), 1);

  m->Apply(ctx_, {tcp("a", a.Addr())});
  EXPECT_EQ(sink_->Count({"msg=\"a printer that could not be driven is no longer on the list\"",
                          "printer=" + id("r")}),
            1);

  // A wake-up for an id that nothing serves gives its jobs back.
  job("late", "gone", "too late");
  m->Wake(ctx_, id("gone"));
  ASSERT_TRUE(ended("late").has_value());
  EXPECT_EQ(ended("late")->detail, Manager::kNotDriven);
}

TEST_F(ManagerTest, BorrowBeforeAnyApplyGivesNothingBack) {
  FakePrinter s;
  auto m = manager();
  job("orphan", "gone", "waits");
  m->Borrow(ctx_, {tcp("s", s.Addr())}, {});
  EXPECT_FALSE(ended("orphan").has_value());
  m->Apply(ctx_, {});
  EXPECT_TRUE(m->Listed());
  EXPECT_TRUE(ended("orphan").has_value());
}

TEST_F(ManagerTest, ASiblingsPrinterOnAnOwnDeviceIsAnExtraLane) {
  FakePrinter a, other;
  auto m = manager();
  m->Apply(ctx_, {tcp("a", a.Addr())});
  Config same = tcp("sib", a.Addr());
  Config own_queue = tcp("sib2", other.Addr());
  Config serial = tcp("sib3", "COM3");
  serial.transport = "serial";  // not a network printer: left out
  m->Borrow(ctx_, {same, own_queue, serial}, {id("sib")});

  auto t = store_->Tickets().AcceptLocal(ctx_, "t1", id("sib"), B("sibling's ticket"));
  ASSERT_TRUE(t.Ok()) << t.Err().Text();
  m->WakeBorrowed(id("sib"));
  ASSERT_TRUE(Eventually([&] { return a.AllReceived() == B("sibling's ticket"); }));

  // A ticket for a sibling's printer whose tickets this bridge does not take stays.
  ASSERT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t2", id("sib2"), B("not ours")).Ok());
  job("j2", "sib2", "server job of sib2");
  m->Wake(ctx_, id("sib2"));
  ASSERT_TRUE(Eventually([&] { return ended("j2").has_value(); }));
  EXPECT_TRUE(Eventually([&] { return other.AllReceived() == B("server job of sib2"); }));
  auto t2 = store_->Tickets().LocalEntry(ctx_, "t2");
  ASSERT_TRUE(t2.Ok());
  EXPECT_EQ((*t2)->state, store::State::kSpooled);

  auto borrowed = m->Borrowed();
  EXPECT_EQ(borrowed.size(), 2u);
  EXPECT_EQ(borrowed.count(id("sib")), 1u);
  EXPECT_EQ(borrowed.count(id("sib2")), 1u);
  EXPECT_EQ(m->Health().size(), 1u);
  EXPECT_EQ(m->Driving("tcp").size(), 2u);
}

TEST_F(ManagerTest, AfterStopNothingStartsAndNothingIsGivenBack) {
  FakePrinter a, b;
  auto m = manager();
  m->Apply(ctx_, {tcp("a", a.Addr())});
  ASSERT_TRUE(Eventually([&] { return a.Connections() == 1; }));
  m->Stop();
  EXPECT_TRUE(m->Health().empty());

  job("ja", "a", "after the stop");
  m->Wake(ctx_, id("a"));
  m->Apply(ctx_, {tcp("a", a.Addr()), tcp("b", b.Addr())});
  m->Wake(ctx_, id("a"));
  EXPECT_FALSE(ended("ja").has_value());
  EXPECT_EQ(waiting(), std::vector<std::string>{id("a")});
  EXPECT_TRUE(m->Health().empty());
  // A queue started by the late call would check its printer at once, as a's did within the
  // first wait above; no signal announces that none starts, so the look is a short one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.Connections(), 0u);
  EXPECT_EQ(outcomes_.load(), 0);
}

TEST_F(ManagerTest, StopGivesUpOnAQueueThatDoesNotEndAndANewManagerWaitsForIt) {
  const Config s = stuck("s");
  auto first = manager({.stop_limit = 200ms, .open = stuckOpener()});
  first->Apply(ctx_, {s});
  job("js", "s", "held forever");
  first->Wake(ctx_, id("s"));
  ASSERT_TRUE(stuck_->WaitSending());

  const auto start = std::chrono::steady_clock::now();
  first->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(sink_->Count({"level=ERROR",
                          "msg=\"a printer's queue did not end in time; the bridge stops without "
                          "it\"",
                          "printer=" + id("s"), "waited=200ms"}),
            1);
  first.reset();

  auto second = manager({.stop_wait = 100ms, .open = stuckOpener()});
  second->Apply(ctx_, {s});
  EXPECT_EQ(second->Health()[id("s")].reach, kUnreachable);
  ASSERT_TRUE(Eventually([&] {
    return sink_->Count({"level=WARN", "msg=\"a printer's earlier queue has not ended",
                         "printer=" + id("s")}) == 1;
  }));

  stuck_->Release();
  ASSERT_TRUE(Eventually([&] {
    return sink_->Count({"level=INFO",
                         "msg=\"a printer's earlier queue has ended; its new queue starts\"",
                         "printer=" + id("s")}) == 1;
  }));
  EXPECT_NE(second->Health()[id("s")].reach, kUnreachable);
  // The old queue still recorded what became of its job.
  ASSERT_TRUE(Eventually([&] { return ended("js").has_value(); }));
  EXPECT_EQ(ended("js")->state, store::State::kPrinted);
}

TEST_F(ManagerTest, ANewAddressWaitsForTheOldQueueThatDoesNotEnd) {
  FakePrinter p;
  auto m = manager({.stop_wait = 100ms, .open = stuckOpener()});
  m->Apply(ctx_, {stuck("s")});
  job("js", "s", "held");
  m->Wake(ctx_, id("s"));
  ASSERT_TRUE(stuck_->WaitSending());

  m->Apply(ctx_, {tcp("s", p.Addr())});
  EXPECT_EQ(sink_->Count({"level=WARN",
                          "msg=\"a printer's queue is still finishing after it was told to stop; "
                          "it is left to end by itself\"",
                          "printer=" + id("s"), "waited=100ms"}),
            1);
  // The old queue has had its stop_wait: the wait is said at once.
  ASSERT_TRUE(Eventually([&] {
    return sink_->Count({"level=WARN", "msg=\"a printer's earlier queue has not ended",
                         "printer=" + id("s")}) == 1;
  }));
  EXPECT_EQ(m->Health()[id("s")].reach, kUnreachable);
  EXPECT_EQ(m->Health()[id("s")].checked_at, clocks_.Wall());

  job("js2", "s", "to the new address", 2);
  stuck_->Release();
  ASSERT_TRUE(Eventually([&] {
    return sink_->Count({"level=INFO",
                         "msg=\"a printer's earlier queue has ended; its new queue "
                         "starts\"",
                         "printer=" + id("s")}) == 1;
  }));
  ASSERT_TRUE(Eventually([&] { return p.AllReceived() == B("to the new address"); }));
  EXPECT_EQ(ended("js")->state, store::State::kPrinted);
}

TEST_F(ManagerTest, AnOwnPrinterTakesItsDeviceBackFromASiblingsQueue) {
  FakePrinter p;
  auto m = manager();
  m->Apply(ctx_, {});
  m->Borrow(ctx_, {tcp("sib", p.Addr())}, {id("sib")});
  ASSERT_EQ(m->Borrowed().count(id("sib")), 1u);

  // The same device comes into the own list: the own printer waits for the sibling's queue,
  // which the arrangement then stops, making the sibling's id an extra lane of the own queue.
  m->Apply(ctx_, {tcp("own", p.Addr())});
  // A wait still open stop_wait after the Apply is said: the check below waits that long.
  const auto said_by = std::chrono::steady_clock::now() + ManagerOptions{}.stop_wait;
  ASSERT_TRUE(store_->Tickets().AcceptLocal(ctx_, "t1", id("sib"), B("sibling's ticket")).Ok());
  m->Wake(ctx_, id("sib"));
  ASSERT_TRUE(Eventually([&] { return p.AllReceived() == B("sibling's ticket"); }));
  auto borrowed = m->Borrowed();
  ASSERT_EQ(borrowed.count(id("sib")), 1u);
  EXPECT_EQ(borrowed[id("sib")], m->Health()[id("own")]);

  // The sibling's queue ended at once: a wait that short is not worth a line, nor its end, then
  // or later. The manager's end joins its waiters, so what one would say is said by then.
  std::this_thread::sleep_until(said_by);
  m.reset();
  EXPECT_EQ(sink_->Count({"earlier queue", "printer=" + id("own")}), 0);
}

TEST_F(ManagerTest, StopWithoutQueuesReturnsAtOnce) {
  auto m = manager();
  const auto start = std::chrono::steady_clock::now();
  m->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

}  // namespace
}  // namespace quarnel::printers
