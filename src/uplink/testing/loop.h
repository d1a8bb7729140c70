// A fixture for the uplink loop's tests: the fake shop server on loopback, a real spool in a
// temporary bridge.db, printers that record what they are told, a wall and a steady clock the
// test moves (the wall one from the wall clock's time at the start), a boot clock for the watch
// of the bridge's own stops that only a stop the test makes moves, and a sleep between rounds
// that records each wait, runs what the test has happen during it, moves the wall and steady
// clocks past it (only past its hold when a nudge is pending) and ends the run after a given
// number of rounds.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "fakes/shop/fake_shop.h"
#include "store/testing/raw_file.h"
#include "store/testing/store.h"
#include "support/fake_clocks.h"
#include "support/log_lines.h"
#include "uplink/store_roles.h"
#include "uplink/testing/uplink.h"
#include "uplink/uplink.h"

namespace quarnel::uplink::testing {

using fakes::FakeShop;
using fakes::ShopAnswer;
using fakes::ShopRequest;
using fakes::ShopRoute;
using quarnel::testing::LogLines;

inline constexpr char kDeviceToken[] = "device-of-the-test";
inline constexpr char kBridgeID[] = "bridge-1";

// Printers that keep every list applied and every printer id woken, call a hook of the test's
// on each wake-up, and report the health the test sets.
class RecordingPrinters final : public Printers {
 public:
  void Apply(const base::Context&, const std::vector<printers::Config>& configs) override {
    base::MutexLock lock(mu_);
    applied_.push_back(configs);
  }
  std::map<std::string, printers::Health> Health() override {
    base::MutexLock lock(mu_);
    return health_;
  }
  void SetHealth(std::map<std::string, printers::Health> health) {
    base::MutexLock lock(mu_);
    health_ = std::move(health);
  }
  void Wake(const base::Context&, const std::string& printer_id) override {
    std::function<void(const std::string&)> on_wake;
    {
      base::MutexLock lock(mu_);
      woken_.push_back(printer_id);
      on_wake = on_wake_;
    }
    if (on_wake) on_wake(printer_id);
  }
  void OnWake(std::function<void(const std::string&)> fn) {
    base::MutexLock lock(mu_);
    on_wake_ = std::move(fn);
  }

  std::vector<std::vector<printers::Config>> Applied() {
    base::MutexLock lock(mu_);
    return applied_;
  }
  std::vector<std::string> Woken() {
    base::MutexLock lock(mu_);
    return woken_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::vector<printers::Config>> applied_ GUARDED_BY(mu_);
  std::vector<std::string> woken_ GUARDED_BY(mu_);
  std::function<void(const std::string&)> on_wake_ GUARDED_BY(mu_);
  std::map<std::string, printers::Health> health_ GUARDED_BY(mu_);
};

// A job as the server's jobs route lists it.
inline std::string JobJSON(const std::string& id, const std::string& printer, std::int64_t seq,
                           const std::string& key, const std::string& base64 = "aGVsbG8=") {
  return R"({"id":")" + id + R"(","printerId":")" + printer + R"(","seq":)" + std::to_string(seq) +
         R"(,"idempotencyKey":")" + key + R"(","bytesBase64":")" + base64 + R"(","attempt":1})";
}
// A jobs answer of the given jobs.
inline ShopAnswer Page(const std::vector<std::string>& jobs, bool more = false) {
  std::string body = R"({"jobs":[)";
  for (std::size_t i = 0; i < jobs.size(); ++i) body += (i ? "," : "") + jobs[i];
  body += std::string(R"(],"hasMore":)") + (more ? "true" : "false") + "}";
  return ShopAnswer::Json(body);
}
// One wait between rounds as the loop asked for it.
struct Waited {
  base::Duration wait;
  bool nudged;          // a nudge was pending, so the next round started after `hold`
  base::Duration hold;  // the part of the wait that a nudge does not cut short
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shop = FakeShop::Start();
    ASSERT_TRUE(shop.Ok()) << shop.Err().Text();
    shop_ = std::move(*shop);
    shop_->AcceptDeviceToken(kDeviceToken);
  }

  // The uplink under test, made with `options_` and `hooks_` as they are at its first use, and
  // the test's clocks and sleep; with `real_time`, with the system's clocks and a real sleep
  // instead.
  Uplink& Link(bool real_time = false) {
    if (!link_) {
      auto api = NewAPI(shop_->Origin(), api_options_);
      EXPECT_TRUE(api.Ok()) << api.Err().Text();
      Identity identity{shop_->Origin(), kBridgeID, "Front desk", kDeviceToken, Bytes(64, 1)};
      UplinkOptions options = options_;
      if (!real_time) {
        options.pacing = {clocks_.WallFn(), clocks_.SteadyFn(),
                          [this](const base::Context&, base::Wake& nudge, base::Duration wait,
                                 base::Duration hold) { sleep(nudge, wait, hold); },
                          [this] { return base::BootTime(boot_.Steady().time_since_epoch()); }};
      }
      link_ = std::make_unique<Uplink>(*api, spool_, printers_, quarnel::testing::LoggerTo(lines_),
                                       identity, std::move(options), hooks_);
    }
    return *link_;
  }

  // Runs the loop for `n` rounds (each followed by its wait) and returns the waits. Each call
  // is one `Run`, so the steps before its first round run again.
  std::vector<Waited> RunRounds(int n) {
    Uplink& link = Link();
    rounds_left_ = n;
    const std::size_t before = waits_.size();
    run_ = base::Context::Background().WithCancel();
    link.Run(run_);
    return std::vector<Waited>(waits_.begin() + static_cast<std::ptrdiff_t>(before), waits_.end());
  }

  // The bridge stops: the current `Run` ends after what it is doing now.
  void StopRun() { run_.Cancel(); }

  base::WallTime Now() const { return clocks_.Wall(); }
  base::SteadyTime Steady() const { return clocks_.Steady(); }
  // Time passes: both clocks move.
  void Advance(base::Duration d) { clocks_.Advance(d); }
  // The PC's clock is set: the wall clock alone moves.
  void StepWall(base::Duration d) { clocks_.StepWall(d); }
  // The bridge's process stops for `d` (the PC hangs): every clock moves, the boot clock too.
  void StopBridge(base::Duration d) {
    clocks_.Advance(d);
    boot_.Advance(d);
  }

  // Offers `jobs` in the next jobs answer only; later answers are empty.
  void OfferOnce(const std::vector<std::string>& jobs) {
    shop_->FailNext(ShopRoute::kJobs, 1, Page(jobs));
  }

  // A server job put into the spool and brought to its end as `state`.
  void Spooled(const std::string& key, const std::string& printer, const std::string& job_id,
               std::int64_t seq) {
    auto accepted = Store().Spool().Accept(ctx_, store::Job{key, printer, job_id, seq, B("x")});
    ASSERT_TRUE(accepted.Ok()) << accepted.Err().Text();
  }
  void Ended(const std::string& key, store::State state, const std::string& detail = "",
             bool retryable = false) {
    ASSERT_TRUE(Store().Printing().Begin(ctx_, key).Ok());
    base::Status done;
    if (state == store::State::kPrinted) {
      done = Store().Printing().Printed(ctx_, key);
    } else if (state == store::State::kFailed) {
      done = Store().Printing().Failed(ctx_, key, detail, retryable);
    } else {
      done = Store().Printing().Uncertain(ctx_, key, detail);
    }
    ASSERT_TRUE(done.Ok()) << done.Text();
  }

  // The JSON bodies the shop got on a route, in order.
  std::vector<std::string> Bodies(ShopRoute route) const {
    std::vector<std::string> out;
    for (const auto& r : shop_->Requests(route)) out.push_back(r.body);
    return out;
  }
  // The route names of every request, in order.
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    for (const auto& r : shop_->Requests()) out.emplace_back(fakes::RouteName(r.route));
    return out;
  }

  store::Store& Store() { return db_.Store(); }

  // One value read from bridge.db by a connection of the test's own.
  std::string Query(const std::string& sql) { return raw().Text(sql); }
  void Exec(const std::string& sql) { raw().Exec(sql); }
  // "state reported" of a spool entry.
  std::string Entry(const std::string& key) {
    return Query("SELECT state || ' ' || reported FROM print_job WHERE key = '" + key + "'");
  }

  base::Context ctx_ = base::Context::Background();
  // Set before the first `Link`.
  APIOptions api_options_;
  UplinkOptions options_;
  UplinkHooks hooks_;
  TestStore db_;
  std::unique_ptr<FakeShop> shop_;
  StoreRoles spool_{db_.Store()};
  RecordingPrinters printers_;
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
  std::unique_ptr<Uplink> link_;
  std::vector<Waited> waits_;
  // What happens during a wait, given the wait's index in `waits_`; before the sleep looks for
  // a nudge.
  std::function<void(std::size_t)> during_wait_;

 private:
  store::testing::RawFile& raw() {
    if (!raw_) raw_ = std::make_unique<store::testing::RawFile>(db_.Dir().File("bridge.db"));
    return *raw_;
  }

  std::unique_ptr<store::testing::RawFile> raw_;
  void sleep(base::Wake& nudge, base::Duration wait, base::Duration hold) {
    if (during_wait_) during_wait_(waits_.size());
    const bool nudged = nudge.TryTake();
    waits_.push_back({wait, nudged, hold});
    const base::Duration waited = nudged ? hold : wait;
    if (waited > base::Duration(0)) Advance(waited);
    if (--rounds_left_ <= 0) run_.Cancel();
  }

  // The wall one starts at the wall clock's time, so that the store's own stamps are not far off.
  quarnel::testing::FakeClocks clocks_{base::WallClock::now()};
  quarnel::testing::FakeClocks boot_;
  int rounds_left_ = 0;
  base::Context run_ = base::Context::Background();
};

}  // namespace quarnel::uplink::testing
