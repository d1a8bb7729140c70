/*
 * Runs a real Keeper on a wall clock, an address list and a log that the tests control, and judges
 * it mainly by counting the log lines that tell of a leaf being made. `Start` builds the keeper
 * over these fakes, `On` stands for a handshake arriving on a local address, and `Tick` runs the
 * renewal loop on its own thread for a few checks. A test sets the clock or the addresses, ticks,
 * then looks; the thread has ended by then, so what the hooks recorded is read without a lock.
 */
#include "lanca/keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/host_port.h"
#include "lanca/internal/stored.h"
#include "lanca/testing/lanca.h"
#include "support/eventually.h"
#include "support/log_lines.h"

namespace quarnel::lanca {
namespace {

using testing::At;
using testing::Days;
using ::testing::HasSubstr;

const base::WallTime kMade = At("2026-01-10T12:00:00Z");
constexpr const char* kMadeLine = "a certificate was made for the encrypted listener";

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseMachineKey(dir_.File("machine.key")); }
  void TearDown() override { ::unsetenv("QUARNEL_MACHINE_KEY"); }

  std::shared_ptr<const Authority> Made(base::WallTime at) {
    auto created = internal::Create("Counter 1", at);
    EXPECT_TRUE(created.Ok()) << created.Err().Text();
    return created->authority;
  }
  std::unique_ptr<Keeper> Start(std::shared_ptr<const Authority> authority, KeeperHooks hooks = {},
                                base::Duration every = std::chrono::milliseconds(1)) {
    // `Tick` waits on the count that this hook raises, so a test that brings its own `addresses`
    // cannot use `Tick`.
    if (!hooks.addresses) {
      hooks.addresses = [this] {
        ++asked_;
        std::lock_guard lock(mu_);
        return addresses_;
      };
    }
    // The clock and the default address hook point into the fixture, so the keeper must go before
    // it does; the tests hold it in a local variable.
    auto keeper = Keeper::New({.authority = std::move(authority),
                               .now = [this] { return now_.load(); },
                               .log = quarnel::testing::LoggerTo(lines_),
                               .every = every},
                              std::move(hooks));
    EXPECT_TRUE(keeper.Ok()) << keeper.Err().Text();
    return keeper.Ok() ? std::move(*keeper) : nullptr;
  }
  void SetAddresses(std::vector<std::string> addresses) {
    std::lock_guard lock(mu_);
    addresses_ = std::move(addresses);
  }
  // Lets the renewal task run `ticks` checks, then stops it.
  void Tick(Keeper& keeper, int ticks = 3) {
    // Taken before the thread starts, so that asks made earlier, such as the one for the first
    // leaf, do not pass for ticks.
    const int from = asked_.load();
    auto ctx = base::Context::Background().WithCancel();
    std::thread task([&] { keeper.Run(ctx); });
    EXPECT_TRUE(quarnel::testing::Eventually([&] { return asked_.load() >= from + ticks; }));
    ctx.Cancel();
    // The last counted ask may belong to a check that is still going on; the join waits for its
    // end, so the caller sees settled results.
    task.join();
  }
  // An empty `local` gives the current leaf without provoking a new one.
  static std::shared_ptr<const http::Certificate> On(Keeper& keeper, std::string local) {
    return keeper.GetCertificate({.server_name = "bridge.test",
                                  .local_address = base::JoinHostPort(local, "47612"),
                                  .local_host = local});
  }

  quarnel::testing::TempDir dir_{"lanca-keeper"};
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::atomic<base::WallTime> now_{kMade};
  std::atomic<int> asked_{0};
  std::mutex mu_;  // guards addresses_
  std::vector<std::string> addresses_ = {"192.168.1.20", " 10.0.0.5 ", "fe80::1",
                                         "8.8.8.8",      "127.0.0.1",  "169.254.3.3",
                                         "nonsense",     "10.0.0.5",   "::ffff:192.168.1.20"};
};

TEST_F(KeeperTest, TheFirstLeafCoversThisPCsPrivateAddresses) {
  auto keeper = Start(Made(kMade));
  ASSERT_NE(keeper, nullptr);
  // A leaf lasts 90 days here: 2026-01-10 plus 90 days is 2026-04-10.
  EXPECT_EQ(lines_->Count({kMadeLine, "because=\"the listener starts\"",
                           "addresses=10.0.0.5,192.168.1.20", "until=2026-04-10"}),
            1)
      << lines_->All();
  EXPECT_NE(On(*keeper, ""), nullptr);
}

TEST_F(KeeperTest, OnlyAPrivateAddressTheLeafLacksMakesANewOne) {
  auto keeper = Start(Made(kMade));
  const auto first = On(*keeper, "");
  // Loopback, IPv6, public, missing and unreadable addresses call for no new leaf, nor do the two
  // that it names already, one of them in IPv4-mapped form.
  for (const char* local : {"127.0.0.1", "127.0.0.9", "::1", "fe80::2", "8.8.8.8", "", "10.0.0.5",
                            "::ffff:192.168.1.20", "garbage"}) {
    SCOPED_TRACE(local);
    EXPECT_EQ(On(*keeper, local), first);
  }
  EXPECT_EQ(lines_->Count(kMadeLine), 1);

  // A new private address: that very handshake gets a leaf naming it, later ones the same.
  const auto second = On(*keeper, "10.9.9.9");
  EXPECT_NE(second, first);
  EXPECT_EQ(lines_->Count({kMadeLine, "because=\"the PC's addresses changed\"",
                           "addresses=10.0.0.5,10.9.9.9,192.168.1.20"}),
            1)
      << lines_->All();
  EXPECT_EQ(On(*keeper, "10.9.9.9"), second);
  EXPECT_EQ(On(*keeper, "::ffff:10.9.9.9"), second);

  // When this PC's list changes, the next tick covers the new list and drops what only arrived.
  SetAddresses({"192.168.1.20"});
  Tick(*keeper);
  EXPECT_EQ(lines_->Count(
                {kMadeLine, "because=\"the PC's addresses changed\"", "addresses=192.168.1.20 "}),
            1)
      << lines_->All();
  EXPECT_EQ(lines_->Count(kMadeLine), 3);
}

TEST_F(KeeperTest, ALeafIsMadeAgainWhenItNearsItsEnd) {
  auto keeper = Start(Made(kMade));
  now_ = kMade + Days(59);  // 31 days left
  Tick(*keeper);
  EXPECT_EQ(lines_->Count(kMadeLine), 1);
  now_ = kMade + Days(61);  // 29 days left
  Tick(*keeper);
  // Made on day 61, 2026-03-12, the new leaf runs 90 days to 2026-06-10, so the ticks after it
  // have no reason for a third.
  EXPECT_EQ(
      lines_->Count({kMadeLine, "because=\"the last one was near its end\"", "until=2026-06-10"}),
      1)
      << lines_->All();
  EXPECT_EQ(lines_->Count(kMadeLine), 2);
}

TEST_F(KeeperTest, TheTicksPeriod) {
  const struct {
    base::Duration every;
    base::Duration used;
  } cases[] = {{base::Duration::zero(), std::chrono::seconds(60)},
               {std::chrono::seconds(-5), std::chrono::seconds(60)},
               {std::chrono::seconds(5), std::chrono::seconds(5)}};
  auto authority = Made(kMade);
  for (const auto& c : cases) {
    EXPECT_EQ(Start(authority, {}, c.every)->Every(), c.used);
  }
}

TEST_F(KeeperTest, ALeafEndingWithItsIntermediateIsNotMadeOnEveryTick) {
  // The intermediate ends in 20 days and nothing can renew it.
  now_ = kMade + Days(3630);
  // The clock is set before the first leaf is made, so that leaf gets only 20 days. This is under
  // the 30-day limit from the start, yet another would end no later, so five checks make none.
  auto keeper = Start(Made(kMade));
  Tick(*keeper, 5);
  EXPECT_EQ(lines_->Count(kMadeLine), 1) << lines_->All();
}

TEST_F(KeeperTest, TheTickRenewsAnAuthorityNearItsEnd) {
  testing::StoreSettings settings(dir_);
  auto loaded = Load(base::Context::Background(), settings, "Counter 1", kMade);
  ASSERT_TRUE(loaded.Ok());
  const auto old = loaded->authority;
  std::vector<std::shared_ptr<const Authority>> renewed;
  KeeperHooks hooks{.addresses = {},
                    .reload =
                        [&](base::WallTime now) {
                          return Load(base::Context::Background(), settings, "Counter 1", now);
                        },
                    .renewed = [&](const auto& a) { renewed.push_back(a); }};
  auto keeper = Start(old, std::move(hooks));
  const auto first = On(*keeper, "");

  // With more than 90 days left nothing is loaded.
  now_ = old->Ends() - Days(91);
  Tick(*keeper);
  EXPECT_EQ(keeper->CurrentAuthority(), old);
  EXPECT_EQ(settings.writes, 1);

  // Under 90 days, so the hook's `Load` finds too little left in the old authority and makes a new
  // one; the clock says 2035-12-19.
  now_ = old->Ends() - Days(20);
  Tick(*keeper);
  const auto fresh = keeper->CurrentAuthority();
  ASSERT_NE(fresh, old);
  EXPECT_EQ(fresh->Ends(), now_.load() + Days(3650));
  EXPECT_EQ(renewed, std::vector<std::shared_ptr<const Authority>>{fresh});
  EXPECT_EQ(settings.Get("lanca.root"), fresh->RootDer());
  EXPECT_EQ(lines_->Count({"the bridge's own certificate authority was renewed",
                           "what=\"made: the PC's clock (2035-"}),
            1)
      << lines_->All();
  // The leaf made during the ticks at 91 days has 19 days left by now, so it is near its end too;
  // the reason logged is the change of authority.
  EXPECT_EQ(lines_->Count({kMadeLine, "because=\"the certificate authority changed\""}), 1);
  EXPECT_NE(On(*keeper, ""), first);

  // Later ticks keep what they have.
  const int made = lines_->Count(kMadeLine);
  Tick(*keeper);
  EXPECT_EQ(lines_->Count(kMadeLine), made);
  EXPECT_EQ(renewed.size(), 1u);
}

TEST_F(KeeperTest, AFailedRenewalKeepsTheAuthorityAndIsLoggedOnce) {
  int asked = 0;
  KeeperHooks hooks{.addresses = {},
                    .reload = [&](base::WallTime) -> base::Result<Loaded> {
                      ++asked;
                      return base::Error("no more are made");
                    },
                    .renewed = {}};
  auto authority = Made(kMade);
  auto keeper = Start(authority, std::move(hooks));
  now_ = authority->Ends() - Days(10);
  Tick(*keeper, 4);
  // The hook is asked at each check, while the log has one line, because the same error text is
  // not logged again.
  EXPECT_GE(asked, 4);
  EXPECT_EQ(keeper->CurrentAuthority(), authority);
  EXPECT_EQ(lines_->Count({"could not be renewed", "error=\"no more are made\""}), 1)
      << lines_->All();
}

TEST_F(KeeperTest, TheTlsSettings) {
  auto keeper = Start(Made(kMade));
  const auto tls = keeper->TLS();
  EXPECT_EQ(tls->min_version, http::TlsVersion::kTls12);
  EXPECT_FALSE(tls->verify_client);
  EXPECT_EQ(tls->certificate(
                {.server_name = "", .local_address = "127.0.0.1:47612", .local_host = "127.0.0.1"}),
            On(*keeper, ""));
}

}  // namespace
}  // namespace quarnel::lanca
