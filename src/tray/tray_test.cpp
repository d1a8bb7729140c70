/*
 * Runs a real Tray against a control server on the loopback address and a fake notification area,
 * and checks the looks that come out. A test sets the fake bridge's state or status text, clicks
 * an action and waits for the look with the next number; the click makes the tray's task send the
 * request, read the status again and call Show. Show runs on that task while the test reads the
 * looks from its own thread, so the fakes keep their state atomic or under a mutex. With the
 * default tick of an hour, looks come only from the start and from clicks, which makes their
 * numbers predictable.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <vector>

#include "base/mutex.h"
#include "control/control.h"
#include "support/eventually.h"
#include "tray/icon.h"

namespace quarnel::tray {
namespace {

using quarnel::testing::Eventually;

// A bridge behind a real control channel: its status document is the text a test sets, or,
// while none is set, the running or disabled bridge that the switches make it.
class FakeBridge : public control::Bridge {
 public:
  std::atomic<int> reads{0};
  std::atomic<int> enables{0};
  std::atomic<int> disables{0};
  std::atomic<int> restarts{0};
  std::atomic<bool> enabled{true};
  // Makes SetEnabled fail after it has counted the request, leaving `enabled` as it was.
  std::atomic<bool> refuse_switch{false};

  void SetStatus(std::string json) {
    base::MutexLock lock(mu_);
    status_ = std::move(json);
  }

  control::JsonValue Found() override { return nullptr; }
  void Restart() override { ++restarts; }
  base::Status SetEnabled(const base::Context&, bool on) override {
    // The conditional picks one of the two counters itself, not a copy, so the increment reaches
    // it. It comes before the refusal: a refused request still counts.
    ++(on ? enables : disables);
    if (refuse_switch) return base::Error("the setting cannot be stored");
    enabled = on;
    return base::OkStatus();
  }
  control::JsonValue Status() override {
    // Counted on entry, before the document is built: a test that sees the count knows the reading
    // was asked for, not that the tray has handled the answer.
    ++reads;
    std::string json;
    {
      base::MutexLock lock(mu_);
      json = status_;
    }
    // Empty text stands for none set, so SetStatus("") brings back the document made from
    // `enabled`.
    if (json.empty()) {
      json = enabled ? R"({"phase":"running","link":"connected"})" : R"({"phase":"disabled"})";
    }
    // Captures the text by value, because the writer runs after this function has returned and its
    // local is gone.
    return [json](base::JsonWriter& w) { w.Raw(json); };
  }

 private:
  base::Mutex mu_;
  std::string status_ GUARDED_BY(mu_);
};

// Keeps every look it is shown.
class FakeArea : public Area {
 public:
  void Show(const Look& look) override {
    {
      base::MutexLock lock(mu_);
      looks_.push_back(look);
    }
    cv_.notify_all();
  }
  // The n-th look shown (from 1), once there is one; fails the test when none comes.
  Look Nth(std::size_t n) {
    base::MutexLock lock(mu_);
    // The condition looks at the count, so a look that came before this call is found at once. The
    // 20 seconds only bound a failing test.
    const bool came =
        cv_.wait_for(lock, std::chrono::seconds(20),
                     [&]() REQUIRES(mu_) { return looks_.size() >= n; });
    EXPECT_TRUE(came) << "look " << n << " never came; " << looks_.size() << " did";
    // Looks are numbered from 1, so n must not be 0. After a timeout an empty look is returned
    // instead of reading past the end of the vector.
    return came ? looks_[n - 1] : Look{};
  }
  // The latest look, or none before the first.
  Look Last() {
    base::MutexLock lock(mu_);
    return looks_.empty() ? Look{} : looks_.back();
  }
  std::size_t Count() {
    base::MutexLock lock(mu_);
    return looks_.size();
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Look> looks_ GUARDED_BY(mu_);
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; tests take the real address from the server.
    auto served = control::Serve("127.0.0.1:0", bridge_, base::Logger::Discard());
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    server_ = std::move(served).Value();
  }
  void TearDown() override {
    // The tray goes first: its destructor cancels a running exchange and joins the task, so no
    // reading is under way while the server closes. The server is null here when a test has
    // already closed it or SetUp failed.
    tray_.reset();
    if (server_) {
      EXPECT_TRUE(server_->Close().Ok());
    }
  }
  // A tray that reads only when a test clicks, unless `tick` says otherwise.
  void Start(std::string address, const Words& words = For("en"),
             base::Duration tick = std::chrono::hours(1)) {
    // The options keep a pointer to `words`, so the table must outlive the tray; those For returns
    // last as long as the program.
    tray_ = std::make_unique<Tray>(
        TrayOptions{.control = std::move(address), .words = &words, .tick = tick}, area_);
    tray_->Ready();
  }
  void Start() { Start(server_->Address()); }

  std::shared_ptr<FakeBridge> bridge_ = std::make_shared<FakeBridge>();
  std::unique_ptr<control::Server> server_;
  // Declared before tray_, which holds a reference to it, as members are destroyed in reverse
  // order.
  FakeArea area_;
  std::unique_ptr<Tray> tray_;
};

// The tray's failure count starts at 1, so the first failed reading makes it 2 and is shown
// without waiting for another.
TEST_F(TrayTest, ABridgeThatCannotBeReachedAtStartIsNotRunningAtOnce) {
  const std::string gone = server_->Address();
  ASSERT_TRUE(server_->Close().Ok());
  server_.reset();
  Start(gone);
  const Look look = area_.Nth(1);
  EXPECT_EQ(look.icon, Icon(kRed));
  EXPECT_EQ(look.title, "Quarnel is not running on this PC.");
  EXPECT_EQ(look.tooltip, "Quarnel: Quarnel is not running on this PC.");
  EXPECT_EQ(look.receipts, "");
  EXPECT_FALSE(look.can_enable || look.can_disable || look.can_restart);
}

TEST_F(TrayTest, OneFailedReadingAloneChangesNothingAndTheSecondShowsNotRunning) {
  Start();
  const Look working = area_.Nth(1);
  EXPECT_EQ(working.icon, Icon(kGreen));
  EXPECT_EQ(working.title, "Quarnel is working.");

  bridge_->SetStatus(R"({"phase":5})");  // a document that cannot be read
  tray_->Click(Action::kRestart);
  // The first failure shows no look to wait for, so the counters are watched instead. The second
  // reading also proves that the loop took the first click; a second click made earlier could
  // merge with it and leave one reading too few.
  ASSERT_TRUE(Eventually([&] { return bridge_->restarts == 1 && bridge_->reads == 2; }));
  tray_->Click(Action::kRestart);
  const Look down = area_.Nth(2);
  EXPECT_EQ(down.icon, Icon(kRed));
  EXPECT_EQ(down.title, "Quarnel is not running on this PC.");
  // One reading at the start and one after each of the two clicks.
  EXPECT_EQ(bridge_->reads, 3);
  EXPECT_EQ(area_.Count(), 2u);  // the first failed reading showed nothing

  // A good reading counts from 0 again.
  bridge_->SetStatus("");
  tray_->Click(Action::kRestart);
  EXPECT_EQ(area_.Nth(3).title, "Quarnel is working.");
}

TEST_F(TrayTest, EachActionSendsItsRequestAndShowsTheStateAfterIt) {
  Start();
  EXPECT_TRUE(area_.Nth(1).can_disable);

  tray_->Click(Action::kDisable);
  const Look off = area_.Nth(2);
  EXPECT_EQ(bridge_->disables, 1);
  EXPECT_EQ(off.icon, Icon(kGrey));
  EXPECT_EQ(off.title, "Quarnel is switched off. Nothing is printed through it.");
  EXPECT_TRUE(off.can_enable);
  EXPECT_FALSE(off.can_disable);
  EXPECT_TRUE(off.can_restart);

  tray_->Click(Action::kEnable);
  EXPECT_EQ(area_.Nth(3).title, "Quarnel is working.");
  EXPECT_EQ(bridge_->enables, 1);

  tray_->Click(Action::kRestart);
  // A restart leaves the state unchanged, yet a fourth look comes, because each good reading is
  // shown even when it equals the last.
  area_.Nth(4);
  EXPECT_EQ(bridge_->restarts, 1);
  EXPECT_EQ(bridge_->enables + bridge_->disables, 2);
}

// The refusal leaves `enabled` true, so the reading that follows the failed request still says
// running.
TEST_F(TrayTest, AFailedActionShowsNothingOfItsOwnAndTheStateIsReadAllTheSame) {
  Start();
  area_.Nth(1);
  bridge_->refuse_switch = true;
  tray_->Click(Action::kDisable);
  const Look after = area_.Nth(2);
  EXPECT_EQ(bridge_->disables, 1);
  EXPECT_EQ(after.title, "Quarnel is working.");
}

TEST_F(TrayTest, TicksReadTheStatusAgain) {
  bridge_->SetStatus(R"({"phase":"unpaired"})");
  Start(server_->Address(), For("el-GR"), std::chrono::milliseconds(20));
  EXPECT_EQ(area_.Nth(1).title, "Το Quarnel δεν έχει συνδεθεί ακόμη με κατάστημα.");
  bridge_->SetStatus(
      R"({"phase":"running","link":"offline","offline":{"receipts":{"on":true,"numbersLeft":1}}})");
  const std::string sentence =
      "Δεν υπάρχει σύνδεση με τον διακομιστή. Οι εκτυπώσεις περιμένουν και θα βγουν όταν "
      "επανέλθει.";
  // At 20 ms a tick, an unknown number of equal looks may come before the new status is read, so
  // the latest look is polled rather than one with a fixed number.
  ASSERT_TRUE(Eventually([&] { return area_.Last().title == sentence; }));
  const Look offline = area_.Last();
  EXPECT_EQ(offline.icon, Icon(kAmber));
  EXPECT_EQ(offline.receipts, "Αποδείξεις χωρίς διαδίκτυο: απομένει ένας αριθμός.");
  EXPECT_EQ(offline.tooltip, "Quarnel: " + offline.title);
}

}  // namespace
}  // namespace quarnel::tray
