// The keeper against a real ACME server: Debian's pebble on loopback, validating the dns-01
// record that the fake server's challenge calls publish in a TXT responder.
#include "fakes/acme/pebble.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/time_text.h"
#include "lanca/testing/lanca.h"
#include "publicname/keeper.h"
#include "publicname/testing/publicname.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace quarnel::publicname {
namespace {

using lanca::testing::StoreSettings;
using publicname::testing::FakeChallenges;
using publicname::testing::Running;
using publicname::testing::ServerRefused;

// The longest a test waits for a log line. It is a limit, not a delay: the wait ends when the line
// appears.
constexpr auto kOrderTime = std::chrono::seconds(90);
constexpr base::Duration kDay = std::chrono::hours(24);
const std::string kZone = "bridges.test";

class PebbleTest : public ::testing::Test {
 protected:
  // Pebble reads options_ as it starts, so a derived fixture has to change them before calling
  // this.
  void SetUp() override {
    lanca::testing::UseMachineKey(dir_.File("machine.key"));
    auto started = fakes::Pebble::Start(dir_.Path().string(), options_);
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    pebble_ = std::move(started).Value();
    http::ClientOptions options;
    // Pebble's https front has a certificate from a test authority, which the client must be told
    // to trust.
    options.tls.ca_pem = pebble_->FrontPem();
    client_ = std::make_shared<http::Client>(std::move(options));
  }
  void TearDown() override { ::unsetenv("QUARNEL_MACHINE_KEY"); }

  // The store is a parameter so that a test can give each case its own, while the log, the
  // challenge calls and the change count are shared.
  Config config(store::Settings& settings) {
    return {.settings = &settings,
            .challenges = &challenges_,
            .log = quarnel::testing::LoggerTo(lines_),
            .now = [this] { return base::WallClock::now() + clock_ahead_; },
            .http_client = client_,
            .user_agent = "quarnel/test",
            .propagation = std::chrono::milliseconds(1),
            .on_change = [this] { ++changes_; }};
  }
  std::unique_ptr<Keeper> open(store::Settings& settings) {
    auto k = Keeper::Open(base::Context::Background(), config(settings));
    EXPECT_TRUE(k.Ok()) << k.Err().Text();
    return k.Ok() ? std::move(k).Value() : nullptr;
  }
  // The directory's address comes from the running pebble, so this works only after SetUp().
  Name name(std::string label = "shop-7") const { return {label, kZone, pebble_->Directory()}; }
  std::string statusJson(const Keeper& k) {
    base::JsonWriter w;
    k.Status().Write(w);
    return w.Take();
  }

  fakes::PebbleOptions options_;
  base::Duration clock_ahead_{0};  // how far the keeper's clock is ahead of the real one
  quarnel::testing::TempDir dir_{"publicname-pebble-XXXXXX"};
  std::unique_ptr<fakes::Pebble> pebble_;
  std::shared_ptr<http::Client> client_;
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::atomic<int> changes_{0};
  // The callbacks use pebble_ when they are called, not when they are made, so the fake can be
  // built before pebble starts. The removal gets no label and clears the record of shop-7 alone.
  FakeChallenges challenges_{[this](const std::string& label, const std::string& value) {
                               pebble_->SetTxt(label + "." + kZone, value);
                             },
                             [this] { pebble_->ClearTxt("shop-7." + kZone); }};
};

TEST_F(PebbleTest, GetsTheWildcardCertificateServesItAndKeepsIt) {
  StoreSettings settings(dir_);
  {
    // The keeper lives only in this block, so it is gone before its store is read and opened again
    // below.
    std::unique_ptr<Keeper> k = open(settings);
    k->Want(base::Context::Background(), name());
    // Runs the keeper's task until the end of the block; Want() beforehand gives it something to
    // do at once.
    Running run(*k);
    ASSERT_TRUE(lines_->WaitFor("this bridge has its public certificate", 1, kOrderTime))
        << lines_->All();
    // The attempt ends just after its line.
    ASSERT_TRUE(quarnel::testing::Eventually([&] { return !k->Status().asking; }));
    // It names the directory the server named, whichever that is.
    EXPECT_EQ(lines_->Count({"asking 127.0.0.1 for this bridge's public certificate",
                             "name=*.shop-7.bridges.test"}),
              1)
        << lines_->All();

    const std::optional<HeldName> held = k->Held();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->label, "shop-7");
    EXPECT_GT(held->not_after, base::WallClock::now());
    EXPECT_NE(k->Certificate("x.shop-7.bridges.test"), nullptr);
    EXPECT_NE(k->Certificate("Front.SHOP-7.bridges.test."), nullptr);
    EXPECT_EQ(k->Certificate("shop-7.bridges.test"), nullptr);
    EXPECT_EQ(k->Certificate("a.b.shop-7.bridges.test"), nullptr);
    EXPECT_EQ(k->Certificate("x.other.bridges.test"), nullptr);
    EXPECT_EQ(changes_.load(), 1);

    // The record was set once and removed after the order.
    ASSERT_EQ(challenges_.Sets().size(), 1u);
    EXPECT_EQ(challenges_.Sets()[0].label, "shop-7");
    EXPECT_EQ(challenges_.Clears(), 1);
    const std::string status = statusJson(*k);
    // The end date differs from run to run, so the status is compared before and after it.
    EXPECT_NE(status.find(R"({"name":"*.shop-7.bridges.test","on":true,"held":true,"notAfter":")"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find(R"(","asking":false})"), std::string::npos) << status;
  }

  // The kept chain leads to pebble's root; the kept key is sealed, not PKCS #8 in the clear.
  auto root = pebble_->RootPem();
  ASSERT_TRUE(root.Ok()) << root.Err().Text();
  // The temporary stream closes at the end of the statement, so the file is complete before
  // openssl reads it. The same holds for the two files below.
  std::ofstream(dir_.File("root.pem")) << *root;
  const std::string chain = settings.Text("publicname.chain");
  // The search starts at 1 to pass over the header of the first certificate. The text before the
  // second header is the leaf, and the rest is the issuers.
  const std::size_t second = chain.find("-----BEGIN CERTIFICATE-----", 1);
  ASSERT_NE(second, std::string::npos);
  std::ofstream(dir_.File("leaf.pem")) << chain.substr(0, second);
  std::ofstream(dir_.File("issuers.pem")) << chain.substr(second);
  const auto verified = quarnel::testing::RunCommand(
      "openssl verify -CAfile " + dir_.File("root.pem") + " -untrusted " +
      dir_.File("issuers.pem") + " " + dir_.File("leaf.pem"));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(settings.Text("publicname.issuer"), pebble_->Directory());
  EXPECT_EQ(settings.Text("publicname.key").find("PRIVATE"), std::string::npos);
  EXPECT_FALSE(settings.Text("publicname.account").empty());

  // Opened again, the keeper serves what it kept, without a new order.
  std::unique_ptr<Keeper> again = open(settings);
  // Checked before Want(): the stored name, issuer and certificate alone are enough to hold it.
  ASSERT_TRUE(again->Held());
  EXPECT_NE(again->Certificate("x.shop-7.bridges.test"), nullptr);
  again->Want(base::Context::Background(), name());
  EXPECT_TRUE(again->Status().held);
  // Still the one record from the first order, so the second keeper asked for nothing.
  EXPECT_EQ(challenges_.Sets().size(), 1u);
}

TEST_F(PebbleTest, TheServersRefusalOfTheRecordBacksOffAsItSays) {
  // The keeper's own wait doubles with each failure: 10, 20, then 40 minutes. A longer retry time
  // from the server replaces it, is stored as imposed and is cut to 7 days, so 30 days become 7. A
  // shorter one loses: 5 minutes after two earlier failures still gives 40. Only the 500 leads to
  // a removal, because the record may have been set.
  struct Case {
    std::string what;
    base::Error refusal;
    base::Duration wait;
    std::string imposed;
    int clears;  // a record that may be set is removed
    int failures_before = 0;
  } cases[] = {
      {"403", ServerRefused(403), std::chrono::minutes(10), "", 0},
      {"503 with a retry time", ServerRefused(503, std::chrono::hours(2)), std::chrono::hours(2),
       "1", 0},
      {"500", ServerRefused(500), std::chrono::minutes(10), "", 1},
      {"3 days after a failure", ServerRefused(503, kDay * 3), kDay * 3, "1", 0, 1},
      {"30 days", ServerRefused(429, kDay * 30), kDay * 7, "1", 0, 1},
      {"a short retry time after failures", ServerRefused(503, std::chrono::minutes(5)),
       std::chrono::minutes(40), "", 0, 2},
  };
  int attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A store for each case keeps one case's failures from lengthening the next one's wait.
    quarnel::testing::TempDir own("publicname-refused-XXXXXX");
    StoreSettings settings(own);
    // The fake counts over all the cases, so each case looks at the difference.
    const int clears_before = challenges_.Clears();
    challenges_.FailSets(c.refusal);
    if (c.failures_before > 0) {
      const std::string failures = std::to_string(c.failures_before);
      const Name n = name();
      // The name is stored along with the count, so that Want() below brings the name the keeper
      // already has.
      ASSERT_TRUE(
          settings
              .SetSettings(base::Context::Background(),
                           {{"publicname.label", Bytes(n.label.begin(), n.label.end())},
                            {"publicname.zone", Bytes(n.zone.begin(), n.zone.end())},
                            {"publicname.acme", Bytes(n.acme.begin(), n.acme.end())},
                            {"publicname.failures", Bytes(failures.begin(), failures.end())}})
              .Ok());
    }
    std::unique_ptr<Keeper> k = open(settings);
    k->Want(base::Context::Background(), name());
    const base::WallTime began = base::WallClock::now();
    {
      Running run(*k);
      // The log is shared too, so the case waits for one line more than the cases before it.
      ASSERT_TRUE(lines_->WaitFor("no public certificate this time", ++attempts, kOrderTime))
          << lines_->All();
    }
    const Status s = k->Status();
    // The prefix is the one order() puts before the server's error.
    EXPECT_EQ(s.problem, "the server did not set the challenge: " + c.refusal.Text());
    EXPECT_FALSE(s.held);
    // The failure came at some moment between began and now, so the next attempt lies between
    // those two plus the wait.
    EXPECT_GE(s.next_attempt, began + c.wait);
    EXPECT_LE(s.next_attempt, base::WallClock::now() + c.wait);
    // A refusal with a retry time counts as a failure like any other.
    EXPECT_EQ(settings.Text("publicname.failures"), std::to_string(c.failures_before + 1));
    EXPECT_EQ(settings.Text("publicname.imposed"), c.imposed);
    EXPECT_EQ(challenges_.Clears() - clears_before, c.clears);
  }
}

TEST_F(PebbleTest, ARecordPebbleDoesNotFindFailsTheAuthorizationAndIsRemoved) {
  // Publishes a fixed text instead of the value it is given, so that pebble finds a record but the
  // wrong one. It has no removal callback, yet the calls are still counted.
  FakeChallenges wrong(
      [this](const std::string& label, const std::string&) {
        pebble_->SetTxt(label + "." + kZone, "not-the-value");
      },
      nullptr);
  StoreSettings settings(dir_);
  Config c = config(settings);
  c.challenges = &wrong;
  auto k = Keeper::Open(base::Context::Background(), std::move(c));
  ASSERT_TRUE(k.Ok());
  (*k)->Want(base::Context::Background(), name());
  {
    Running run(**k);
    ASSERT_TRUE(lines_->WaitFor("no public certificate this time", 1, kOrderTime)) << lines_->All();
  }
  const Status s = (*k)->Status();
  // Searching backwards from position 0 tests for a prefix; what follows comes from the ACME
  // server and is not compared.
  EXPECT_EQ(s.problem.rfind("the authorization failed: it is invalid", 0), 0u) << s.problem;
  // The record was set, so it is removed although the order failed.
  EXPECT_EQ(wrong.Clears(), 1);
  EXPECT_EQ((*k)->Held(), std::nullopt);
}

TEST_F(PebbleTest, ARemovalRefusedIsGivenUpAndOneThatFailedIsTriedAgain) {
  struct Case {
    std::string what;
    base::Error clear_error;
    std::string line;
  } cases[] = {
      {"404", ServerRefused(404),
       "the server will not remove the ACME challenge for this bridge; it removes it itself"},
      {"a network failure", base::Error("connection refused"),
       "the ACME challenge could not be removed; it is tried again later"},
  };
  // A 502 is neither a 4xx nor a 503, so order() takes the record as perhaps set and obtain()
  // tries the removal. That reaches the removal without a completed order.
  challenges_.FailSets(ServerRefused(502));
  int attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quarnel::testing::TempDir own("publicname-clear-XXXXXX");
    StoreSettings settings(own);
    // One error for the one removal this case makes.
    challenges_.FailClears({c.clear_error});
    std::unique_ptr<Keeper> k = open(settings);
    k->Want(base::Context::Background(), name());
    {
      Running run(*k);
      // By this line the removal has been tried, because obtain() makes it before it returns the
      // order's error.
      ASSERT_TRUE(lines_->WaitFor("no public certificate this time", ++attempts, kOrderTime));
    }
    EXPECT_EQ(lines_->Count(c.line), 1) << lines_->All();
  }
  // Only the removal that will be repeated carries the time of the next try.
  EXPECT_EQ(lines_->Count({"it is tried again later", "error=\"connection refused\"", "next="}), 1);
}

// Certificates of 90 days, and a PC whose clock is 70 days ahead.
class PebbleClockTest : public PebbleTest {
 protected:
  // Both values are set before the base SetUp(), which starts pebble with these options.
  void SetUp() override {
    options_.validity_seconds = 90 * 24 * 3600;
    clock_ahead_ = kDay * 70;
    PebbleTest::SetUp();
  }
};

// By the PC's clock 70 of the 90 days are already gone when the certificate arrives, so it is due
// for renewal at once. Without a back-off the keeper would order again and again, so it serves
// this one and waits.
TEST_F(PebbleClockTest, ACertificateDueAtOnceIsServedAndTheNextWaitsOutTheBackoff) {
  StoreSettings settings(dir_);
  std::unique_ptr<Keeper> k = open(settings);
  k->Want(base::Context::Background(), name());
  {
    Running run(*k);
    ASSERT_TRUE(lines_->WaitFor("this bridge has its public certificate", 1, kOrderTime))
        << lines_->All();
  }
  EXPECT_EQ(lines_->Count({"level=ERROR", "the PC's clock is ahead", "certificateBegan="}), 1)
      << lines_->All();
  EXPECT_TRUE(k->Held());
  EXPECT_NE(k->Certificate("x.shop-7.bridges.test"), nullptr);
  const Status s = k->Status();
  // The problem is shown although a certificate is held and served.
  EXPECT_EQ(s.problem,
            "the PC's clock is ahead of the certificate's life: the next certificate waits");
  // The keeper's times are on its shifted clock, so the offset is added. The back-off is 10
  // minutes; asking for 9 leaves a minute for the time the test itself takes.
  EXPECT_GE(s.next_attempt, base::WallClock::now() + clock_ahead_ + std::chrono::minutes(9));
  // The successful order still counts as one failure, which is what makes the wait grow if it
  // happens again.
  EXPECT_EQ(settings.Text("publicname.failures"), "1");
  // One record means one order: the task did not start another while it ran.
  EXPECT_EQ(challenges_.Sets().size(), 1u);
}

}  // namespace
}  // namespace quarnel::publicname
