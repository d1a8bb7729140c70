/*
 * Exercises the keeper of a bridge's public name without running its task. Each test fills a
 * settings store in a temporary directory, opens a keeper over it and reads the outcome from the
 * keeper's answers, the stored settings, the captured log lines or the count of change calls. The
 * store, the fake clocks and the log belong to the fixture and outlive a keeper, so what a keeper
 * must find at its start has to be stored before open(). Where time matters, a test moves the fake
 * clocks by hand and asks KeeperTesting what the task would do next.
 */
#include "publicname/keeper.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/time_text.h"
#include "lanca/testing/lanca.h"
#include "publicname/internal/certificate.h"
#include "publicname/testing/publicname.h"
#include "secret/secret.h"
#include "support/fake_clocks.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace quarnel::publicname {

// Reaches what the keeper's task would do next, and two of its steps, so that a test moves the
// clocks between them without running the task and its real waits.
class KeeperTesting {
 public:
  // "attempt", "clear", or "sleep " and the wait in seconds.
  static std::string Next(const Keeper& k) {
    // plan() is asked afresh at each call, so the answer follows the clocks as they stand now. The
    // wait matters for a sleep alone.
    const auto [what, wait] = k.plan();
    switch (what) {
      case Keeper::Plan::kAttempt:
        return "attempt";
      case Keeper::Plan::kClear:
        return "clear";
      case Keeper::Plan::kSleep:
        break;
    }
    // The cast cuts fractions of a second off; the fake clocks move in whole seconds, so the tests
    // can compare the text exactly.
    return "sleep " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  }
  // An attempt that failed with `err`.
  static void Fail(Keeper& k, const base::Error& err) {
    // failed() is entered with mu_ held, so the lock is taken here on the task's behalf.
    // clearChallenge() below is called without it, as obtain() in order.cpp does.
    base::MutexLock lock(k.mu_);
    k.failed(base::Context::Background(), err);
  }
  static void Clear(Keeper& k) { k.clearChallenge(base::Context::Background()); }
};

namespace {

using lanca::testing::At;
using lanca::testing::Days;
using lanca::testing::StoreSettings;
using publicname::testing::FakeChallenges;
using publicname::testing::IssueChain;

// Certificate lives and waits are reckoned from this moment. 89 days later is
// 2027-03-14T10:00:00Z, the notAfter that a test below expects in the status.
const base::WallTime kStart = At("2026-12-15T10:00:00Z");
// Passes Name::Problem(): its domain is shop-7.bridges.test and its wildcard
// *.shop-7.bridges.test.
const Name kName{"shop-7", "bridges.test", "https://acme.test/dir"};
constexpr base::Duration kHour = std::chrono::hours(1);

class KeeperTest : public ::testing::Test {
 protected:
  // Comes before any sealing or opening of a key, so that keep() and the keeper work under the
  // same machine key unless a test switches it.
  void SetUp() override { lanca::testing::UseMachineKey(dir_.File("machine.key")); }
  // The environment belongs to the whole process, so the variable is removed lest a later test
  // pick up a path in a deleted directory.
  void TearDown() override { ::unsetenv("QUARNEL_MACHINE_KEY"); }

  // Opens a keeper over the fixture's store, clocks and log; a second call in one test finds what
  // the first one left stored. A failure to open is recorded and gives null.
  std::unique_ptr<Keeper> open() {
    // The keeper gets bare pointers to fixture members and a callback that captures the fixture,
    // so it must not outlive the test body.
    Config c{.settings = &settings_,
             .challenges = &challenges_,
             .log = quarnel::testing::LoggerTo(lines_),
             .now = clocks_.WallFn(),
             .steady = clocks_.SteadyFn(),
             .on_change = [this] { ++changes_; }};
    auto k = Keeper::Open(base::Context::Background(), std::move(c));
    EXPECT_TRUE(k.Ok()) << k.Err().Text();
    return k.Ok() ? std::move(k).Value() : nullptr;
  }
  // Writes only the given keys; the others keep their values, which lets a test spoil one setting
  // after keep(). A failed ASSERT leaves this helper, not the test that called it.
  void store(const std::map<std::string, std::string>& values) {
    SettingsMap m;
    for (const auto& [k, v] : values) m[k] = Bytes(v.begin(), v.end());
    ASSERT_TRUE(settings_.SetSettings(base::Context::Background(), m).Ok());
  }
  // A kept certificate for `names`, issued by the wanted directory.
  void keep(const std::string& names, const Name& wanted = kName) {
    // The certificate began a day before kStart and ends 89 days after it, so it is valid when a
    // test begins.
    const Held held = IssueChain(names, kStart - Days(1), kStart + Days(89));
    // The private key is sealed under the machine key in use at this moment. Switching the machine
    // key afterwards makes the kept key impossible to open.
    auto kept = internal::certificateSettings(*held);
    ASSERT_TRUE(kept.Ok());
    store({{"publicname.label", wanted.label},
           {"publicname.zone", wanted.zone},
           {"publicname.acme", wanted.acme},
           {"publicname.chain", std::string(kept->chain.begin(), kept->chain.end())},
           {"publicname.key", std::string(kept->key.begin(), kept->key.end())},
           {"publicname.issuer", wanted.acme}});
  }
  std::string json(const Keeper& k) {
    base::JsonWriter w;
    k.Status().Write(w);
    return w.Take();
  }

  // Stands before settings_, which is built from it: members are made in the order of declaration
  // and destroyed in reverse.
  quarnel::testing::TempDir dir_{"publicname-keeper-XXXXXX"};
  StoreSettings settings_{dir_};
  // No callbacks are given because no order runs here, so there is no record to publish.
  FakeChallenges challenges_{nullptr, nullptr};
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  quarnel::testing::FakeClocks clocks_{kStart};
  std::atomic<int> changes_{0};
  const base::Context ctx_ = base::Context::Background();
};

// Each name breaks one rule of Name::Problem(): a capital letter, a leading hyphen, a zone of one
// part, and a directory that is not https.
TEST_F(KeeperTest, AnUnusableNameChangesNothing) {
  std::unique_ptr<Keeper> k = open();
  // Read after open(), so that only writes caused by Want() would show as a difference.
  const int writes = settings_.writes;
  for (const Name& bad :
       {Name{"Shop", "bridges.test", kName.acme}, Name{"-shop", "bridges.test", kName.acme},
        Name{"shop", "test", kName.acme}, Name{"shop", "bridges.test", "http://acme.test/dir"}}) {
    k->Want(ctx_, bad);
  }
  EXPECT_EQ(lines_->Count({"level=ERROR", "the server's public name cannot be used"}), 4);
  EXPECT_EQ(settings_.writes, writes);
  EXPECT_FALSE(k->Status().on);
  EXPECT_EQ(k->Name(), (std::pair<std::string, std::string>{}));
}

TEST_F(KeeperTest, TheSameNameIsStoredOnce) {
  std::unique_ptr<Keeper> k = open();
  k->Want(ctx_, kName);
  // The first Want() has stored the name by now; nothing after this line may write again.
  const int writes = settings_.writes;
  EXPECT_EQ(settings_.Text("publicname.label"), "shop-7");
  EXPECT_EQ(settings_.Text("publicname.acme"), kName.acme);
  k->Want(ctx_, kName);
  // Wanting no name turns the keeper off but leaves the stored name alone, so the same name can
  // come back without a write.
  k->Want(ctx_, std::nullopt);
  EXPECT_FALSE(k->Status().on);
  k->Want(ctx_, kName);
  EXPECT_TRUE(k->Status().on);
  EXPECT_EQ(settings_.writes, writes);
  EXPECT_EQ(k->Name(), (std::pair<std::string, std::string>{"shop-7", "bridges.test"}));
  // The notAfter member is absent while no certificate is held; the next directory test shows it
  // present.
  EXPECT_EQ(json(*k), R"({"name":"*.shop-7.bridges.test","on":true,"held":false,"asking":false})");
}

TEST_F(KeeperTest, TheCertificateIsForExactlyOneLabelUnderTheDomain) {
  keep("DNS:*.shop-7.bridges.test");
  // Want() is not called: the label and zone kept in the store are enough for the keeper to serve
  // at once.
  std::unique_ptr<Keeper> k = open();
  // The asked name needs exactly one label before the domain. 192-168-1-20 is one label and a.b is
  // two, while xshop-7.bridges.test ends in the domain's text without a dot before it. Case is
  // ignored and one closing dot is allowed, but not two.
  struct Case {
    std::string server_name;
    bool served;
  } cases[] = {
      {"x.shop-7.bridges.test", true},    {"192-168-1-20.shop-7.bridges.test", true},
      {"X.Shop-7.BRIDGES.test", true},    {"x.shop-7.bridges.test.", true},
      {"shop-7.bridges.test", false},     {"a.b.shop-7.bridges.test", false},
      {".shop-7.bridges.test", false},    {"x.shop-8.bridges.test", false},
      {"xshop-7.bridges.test", false},    {"", false},
      {"x.shop-7.bridges.test..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(k->Certificate(c.server_name) != nullptr, c.served) << c.server_name;
  }
  // The fallback answers every other name.
  auto fallback_cert = IssueChain("DNS:fallback.test", kStart - Days(1), kStart + Days(9));
  // The fallback's certificate is captured by reference, so it has to live as long as this
  // function is used.
  const CertificateFn get =
      k->GetCertificate([&](const http::TlsHello&) { return fallback_cert->tls; });
  auto hello = [](std::string name) {
    http::TlsHello h;
    h.server_name = std::move(name);
    return h;
  };
  EXPECT_NE(get(hello("x.shop-7.bridges.test")), fallback_cert->tls);
  EXPECT_EQ(get(hello("shop-7.bridges.test")), fallback_cert->tls);
  EXPECT_EQ(get(hello("")), fallback_cert->tls);

  // Past its end nothing is served.
  clocks_.Advance(Days(89));
  // The clock now stands exactly at the certificate's end, and that moment already counts as past,
  // as in order(), which refuses a certificate when now >= not_after.
  EXPECT_EQ(k->Certificate("x.shop-7.bridges.test"), nullptr);
  EXPECT_FALSE(k->Held());
}

TEST_F(KeeperTest, AnotherDirectoryKeepsServingAnotherDomainDrops) {
  keep("DNS:*.shop-7.bridges.test");
  std::unique_ptr<Keeper> k = open();
  k->Want(ctx_, kName);
  // An ASSERT, because the next lines read through the optional.
  ASSERT_TRUE(k->Held());
  EXPECT_EQ(k->Held()->label, "shop-7");
  EXPECT_EQ(k->Held()->not_after, kStart + Days(89));
  EXPECT_EQ(json(*k), R"({"name":"*.shop-7.bridges.test","on":true,"held":true,)"
                      R"("notAfter":"2027-03-14T10:00:00Z","asking":false})");

  Name moved = kName;
  moved.acme = "https://other-acme.test/dir";
  // The domain is unchanged, so the old certificate still answers handshakes and stays stored. It
  // no longer counts as held, because its issuer is not the wanted directory, and on_change is not
  // called since what is served stays the same.
  k->Want(ctx_, moved);
  EXPECT_EQ(lines_->Count("the server names another ACME directory"), 1);
  EXPECT_NE(k->Certificate("x.shop-7.bridges.test"), nullptr);
  EXPECT_FALSE(k->Held());
  EXPECT_FALSE(k->Status().held);
  EXPECT_FALSE(settings_.Text("publicname.chain").empty());
  EXPECT_EQ(changes_.load(), 0);

  // A new label makes a new domain, which the old certificate does not cover. It is dropped from
  // memory and from the store, and on_change is called once.
  k->Want(ctx_, Name{"shop-8", "bridges.test", moved.acme});
  EXPECT_EQ(k->Certificate("x.shop-7.bridges.test"), nullptr);
  EXPECT_EQ(lines_->Count({"the server gave this bridge a public name",
                           "name=*.shop-8.bridges.test", "certificateDropped=true"}),
            1)
      << lines_->All();
  EXPECT_EQ(changes_.load(), 1);
  for (const char* key : {"publicname.chain", "publicname.key", "publicname.issuer"}) {
    EXPECT_EQ(settings_.Text(key), "") << key;
  }
  EXPECT_EQ(settings_.Text("publicname.label"), "shop-8");
}

TEST_F(KeeperTest, OpenDropsAKeptCertificateThatIsNotThisBridges) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string line;
  } cases[] = {
      {"another domain", [&] { keep("DNS:*.shop-8.bridges.test"); },
       "the public certificate kept in the store is not this bridge's; it is dropped"},
      {"no label",
       [&] {
         keep("DNS:*.shop-7.bridges.test");
         // Only the label is overwritten; the chain and key stay, so the keeper finds a
         // certificate with no label to hold it against.
         store({{"publicname.label", ""}});
       },
       "the public certificate kept in the store is for no label of this bridge's; it is dropped"},
      {"sealed elsewhere",
       [&] {
         keep("DNS:*.shop-7.bridges.test");
         // The key was sealed under machine.key a line earlier, so the keeper opens the store
         // under a key that does not fit.
         lanca::testing::UseMachineKey(dir_.File("other-machine.key"));
       },
       "the public certificate kept in the store cannot be used; it is dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case leaves another machine key in use, so each round sets the usual one before it
    // prepares the store.
    lanca::testing::UseMachineKey(dir_.File("machine.key"));
    c.prepare();
    std::unique_ptr<Keeper> k = open();
    // The log is shared by the cases; a count of one works because each case waits for a different
    // line.
    EXPECT_EQ(lines_->Count(c.line), 1) << lines_->All();
    EXPECT_EQ(k->Certificate("x.shop-7.bridges.test"), nullptr);
    EXPECT_EQ(settings_.Text("publicname.chain"), "");
    EXPECT_EQ(settings_.Text("publicname.key"), "");
  }
  EXPECT_EQ(lines_->Count("its key cannot be opened on this machine"), 1);
}

TEST_F(KeeperTest, OpenCutsTheKeptNextAttempt) {
  // A kept wait is cut to 6 hours, or to 7 days when imposed is 1. So 2 days become 6 hours in the
  // first row and stay whole in the second, 10 days become 7, and 1 hour is under either limit.
  struct Case {
    base::Duration ahead;
    std::string imposed;
    base::Duration want;
  } cases[] = {
      {Days(2), "", std::chrono::hours(6)},
      {Days(2), "1", Days(2)},
      {Days(10), "1", Days(7)},
      {std::chrono::hours(1), "", std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    store({{"publicname.label", kName.label},
           {"publicname.zone", kName.zone},
           {"publicname.acme", kName.acme},
           {"publicname.next", base::FormatRfc3339Utc(kStart + c.ahead)},
           {"publicname.failures", "2"},
           {"publicname.imposed", c.imposed}});
    std::unique_ptr<Keeper> k = open();
    EXPECT_EQ(k->Status().next_attempt, kStart + c.want)
        << base::FormatRfc3339Utc(kStart + c.ahead) << " " << c.imposed;
  }
  store({{"publicname.next", "soon"}});
  // Text that is not a time is treated as no next attempt, and opening still succeeds.
  EXPECT_EQ(open()->Status().next_attempt, base::kZeroTime);
}

// The back-off is this PC's own wait: a step of the wall clock either way neither stretches nor
// shortens it, whether it was read from the store at the start or set by a failure since.
TEST_F(KeeperTest, ABackoffLastsAsLongWhicheverWayTheClockIsStepped) {
  using std::chrono::minutes;
  for (const base::Duration step : {-kHour, kHour}) {
    SCOPED_TRACE(std::chrono::duration_cast<minutes>(step).count());
    // The times are taken from the present wall clock, not kStart, because the first round has
    // already moved the clocks.
    store({{"publicname.label", kName.label},
           {"publicname.zone", kName.zone},
           {"publicname.acme", kName.acme},
           {"publicname.next", base::FormatRfc3339Utc(clocks_.Wall() + minutes(10))},
           {"publicname.failures", "1"},
           {"publicname.imposed", ""}});
    std::unique_ptr<Keeper> k = open();
    k->Want(ctx_, kName);
    EXPECT_EQ(KeeperTesting::Next(*k), "sleep 600");
    clocks_.StepWall(step);
    // Only the wall clock was stepped. A wait counted on it would now read 4200 or be over,
    // according to the direction.
    EXPECT_EQ(KeeperTesting::Next(*k), "sleep 600");
    // 599 of the 600 seconds pass, which leaves 1; the last second then makes the attempt due.
    clocks_.Advance(minutes(10) - std::chrono::seconds(1));
    EXPECT_EQ(KeeperTesting::Next(*k), "sleep 1");
    clocks_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(KeeperTesting::Next(*k), "attempt");

    // The second failure backs off 20 minutes; the shown and stored time is the wall clock's.
    KeeperTesting::Fail(*k, base::Error("the directory did not answer"));
    // One failure was stored, so this is the second and the wait doubles from 10 to 20 minutes.
    EXPECT_EQ(k->Status().next_attempt, clocks_.Wall() + minutes(20));
    clocks_.StepWall(step);
    EXPECT_EQ(KeeperTesting::Next(*k), "sleep 1200");
    clocks_.Advance(minutes(20));
    EXPECT_EQ(KeeperTesting::Next(*k), "attempt");
  }
}

// The challenge record's removal is tried every 10 minutes and given up after 6 hours of trying,
// both counted on this PC whatever the wall clock does meanwhile.
TEST_F(KeeperTest, TheRecordsRemovalKeepsItsRhythmAndItsEndWhicheverWayTheClockIsStepped) {
  using std::chrono::minutes;
  constexpr int kTries = 6 * 60 / 10;  // the tries before the one that gives up
  for (const base::Duration step : {-kHour, kHour}) {
    SCOPED_TRACE(std::chrono::duration_cast<minutes>(step).count());
    // Replaced before open(), which hands the log to the keeper, so each round counts its lines
    // from zero.
    lines_ = std::make_shared<quarnel::testing::LogLines>();
    std::unique_ptr<Keeper> k = open();
    // 36 tries that are repeated later and one that gives up need 37 errors.
    challenges_.FailClears(std::vector<base::Error>(kTries + 1, base::Error("connection refused")));
    for (int tries = 1; tries <= kTries; ++tries) {
      SCOPED_TRACE(tries);
      KeeperTesting::Clear(*k);
      // The wall clock is stepped at every try, so by the end it has been pushed 36 hours one way
      // while 6 hours really passed.
      clocks_.StepWall(step);
      ASSERT_EQ(KeeperTesting::Next(*k), "sleep 600");
      clocks_.Advance(minutes(10));
      ASSERT_EQ(KeeperTesting::Next(*k), "clear");
    }
    EXPECT_EQ(lines_->Count("the ACME challenge could not be removed; it is tried again later"),
              kTries);
    // The 37th try comes 36 times 10 minutes, or 6 hours, after the first, and is the one that
    // gives up.
    KeeperTesting::Clear(*k);
    EXPECT_EQ(lines_->Count("the ACME challenge could not be removed for hours"), 1)
        << lines_->All();
    // With no removal left and no name wanted, the task has nothing due and sleeps for an hour.
    EXPECT_EQ(KeeperTesting::Next(*k), "sleep 3600");
  }
}

TEST_F(KeeperTest, AnAccountKeyFromAnotherMachineIsReplacedLater) {
  lanca::testing::UseMachineKey(dir_.File("other-machine.key"));
  // Sealed under the other machine's key, which is then swapped for the usual one before the
  // keeper opens.
  auto sealed = secret::Seal(*crypto::Pkcs8Der(crypto::NewP256Key()->get()));
  ASSERT_TRUE(sealed.Ok());
  store({{"publicname.account", std::string(sealed->begin(), sealed->end())}});
  lanca::testing::UseMachineKey(dir_.File("machine.key"));
  // An account key that cannot be opened costs a warning, not the start.
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(lines_->Count({"level=WARN", "the ACME account key cannot be opened on this machine"}),
            1);
}

TEST_F(KeeperTest, ForgetEmptiesAllButTheAccount) {
  const SettingsMap forget = Forget();
  std::vector<std::string> keys;
  for (const auto& [key, value] : forget) {
    keys.push_back(key);
    EXPECT_TRUE(value.empty()) << key;
  }
  // The comparison depends on order, so a new setting goes at its alphabetical place.
  // publicname.account must stay out, so that the ACME account survives.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"publicname.acme", "publicname.chain", "publicname.failures",
                                      "publicname.imposed", "publicname.issuer", "publicname.key",
                                      "publicname.label", "publicname.next", "publicname.zone"}));
}

// An empty Config names neither a store nor challenge calls, and Open() answers with an error
// instead of a keeper.
TEST_F(KeeperTest, OpenNeedsItsStoreAndChallenges) { EXPECT_FALSE(Keeper::Open(ctx_, {}).Ok()); }

}  // namespace
}  // namespace quarnel::publicname
