/*
 * Checks when a session takes a new access token and when it repeats an operation, by counting the
 * requests that reach a fake shop. The fixture points the API at that shop and gives the session a
 * clock that the tests move by hand, so lifetimes of minutes or months pass without waiting.
 * Operations go through `Session::Run`, and the counts for each route then show whether a token
 * was reused, renewed or refused. The last test does the same through `Challenges`, which signs in
 * for itself.
 */
#include "uplink/session.h"

#include <gtest/gtest.h>

#include <limits>

#include "fakes/shop/fake_shop.h"
#include "uplink/challenges.h"

namespace quarnel::uplink {
namespace {

using fakes::FakeShop;
using fakes::ShopAnswer;
using fakes::ShopRoute;

class SessionTest : public ::testing::Test {
 protected:
  // The setup is done here and not in a constructor because the ASSERT macros return from the
  // function they stand in, which a constructor does not allow.
  void SetUp() override {
    auto shop = FakeShop::Start();
    ASSERT_TRUE(shop.Ok()) << shop.Err().Text();
    shop_ = std::move(*shop);
    shop_->AcceptDeviceToken("dev");
    auto api = NewAPI(shop_->Origin());
    ASSERT_TRUE(api.Ok()) << api.Err().Text();
    api_.emplace(*api);
    // The lambda reads `now_` at each call, so a test that advances the member moves the session's
    // time as well.
    session_.emplace(*api_, "dev", [this] { return now_; });
  }

  // One "Bearer" operation through the session.
  base::Result<JobsAnswer> jobs() {
    // The operation uses the token it is handed, so a second try after a 401 carries the renewed
    // one.
    return session_->Run(ctx_,
                         [&](const std::string& access) { return api_->jobs(ctx_, access, 10); });
  }

  base::Context ctx_ = base::Context::Background();
  base::SteadyTime now_ = base::SteadyTime(std::chrono::hours(1));  // the token's clock
  std::unique_ptr<FakeShop> shop_;
  std::optional<API> api_;
  std::optional<Session> session_;
};

TEST_F(SessionTest, ATokenIsRenewedUnderAMinuteBeforeItEnds) {
  struct Step {
    base::Duration later;  // the clock moves on by this much before the operation
    std::size_t sessions;  // the sessions taken so far, after it
  };
  struct Case {
    std::string name;
    std::int64_t expires_in;
    std::vector<Step> steps;
  };
  using std::chrono::seconds;
  // A lifetime of 0 always leaves less than 60 seconds, so three operations take three sessions.
  // The largest lifetime is cut to 365 days; after 300 days 65 are left, so the first token still
  // serves.
  const Case cases[] = {
      {"two minutes",
       120,
       {{seconds(0), 1},
        {seconds(0), 1},
        {seconds(60), 1},   // exactly 60 seconds left: still good
        {seconds(1), 2}}},  // 59 seconds left: renewed first
      {"no time at all", 0, {{seconds(0), 1}, {seconds(0), 2}, {seconds(0), 3}}},
      {"endless, without overflowing",
       std::numeric_limits<std::int64_t>::max(),
       {{seconds(0), 1}, {std::chrono::hours(24 * 300), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shop_->SetExpiresIn(c.expires_in);
    shop_->ClearRequests();
    // Each case needs a session that holds no token, or its first count would depend on the case
    // before. The clock is not set back, which does no harm since lifetimes count from the moment
    // of renewal.
    session_.emplace(*api_, "dev", [this] { return now_; });
    for (const Step& step : c.steps) {
      now_ += step.later;
      ASSERT_TRUE(jobs().Ok());
      EXPECT_EQ(shop_->Count(ShopRoute::kSession), step.sessions);
    }
    // An operation carries the token of the session before it: a new one only after a renewal.
    const auto ops = shop_->Requests(ShopRoute::kJobs);
    // No operation here is refused, so each step sends one jobs request and index i means the same
    // step in both lists. The first has no predecessor to compare with.
    for (std::size_t i = 1; i < ops.size(); ++i) {
      const bool renewed = c.steps[i].sessions != c.steps[i - 1].sessions;
      EXPECT_EQ(ops[i].headers.Get("Authorization") != ops[i - 1].headers.Get("Authorization"),
                renewed)
          << "operation " << i;
    }
  }
}

// The first call takes one session and one jobs request. The second is refused with the held
// token, takes a new session and tries again, which brings the totals to two sessions and three
// jobs requests.
TEST_F(SessionTest, A401RenewsOnceAndTriesOnceMore) {
  ASSERT_TRUE(jobs().Ok());
  shop_->RevokeAccess();  // the held token is refused from now on
  ASSERT_TRUE(jobs().Ok());
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 2u);
  EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 3u);
}

TEST_F(SessionTest, ASecondRefusalAfterARenewedSessionIsTheResult) {
  shop_->Answer(ShopRoute::kJobs, ShopAnswer::Error(401, "access_unknown", "no"));
  auto got = jobs();
  ASSERT_FALSE(got.Ok());
  ASSERT_NE(base::As<Refused>(got.Err()), nullptr);
  EXPECT_EQ(base::As<Refused>(got.Err())->status, 401);
  // Two sessions, two tries, no third.
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 2u);
  EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 2u);

  // Other refusals are not retried.
  shop_->Answer(ShopRoute::kJobs, ShopAnswer::Error(403, "forbidden", "no"));
  shop_->ClearRequests();
  // The token of the second session is still held, because a refusal on the second try does not
  // drop it. The 403 therefore costs one request.
  EXPECT_FALSE(jobs().Ok());
  EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 1u);
}

// The session route refuses the device token before there is an access token, so `Run` returns
// that error without calling the operation and without a second try.
TEST_F(SessionTest, ARefusedDeviceTokenReachesTheCallerAsItIs) {
  Session stranger(*api_, "revoked", [this] { return now_; });
  auto got = stranger.Run(ctx_, [&](const std::string& access) -> base::Status {
    return api_->ack(ctx_, access, "j", 1);
  });
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Text(),
            "the API answered 401 device_unknown: this bridge is not paired with the shop");
  EXPECT_EQ(shop_->Count(ShopRoute::kAck), 0u);
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 1u);
}

TEST_F(SessionTest, ChallengesKeepASessionOfTheirOwn) {
  Challenges challenges(*api_, "dev", [this] { return now_; });
  ASSERT_TRUE(challenges.Set(ctx_, "_acme-challenge.shop", "tok<1>").Ok());
  ASSERT_TRUE(challenges.Set(ctx_, "", "tok2").Ok());
  ASSERT_TRUE(challenges.Clear(ctx_).Ok());
  // Three operations share one token, so setting and clearing challenges does not sign in each
  // time.
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 1u);
  const auto sets = shop_->Requests(ShopRoute::kChallengeSet);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].body, R"({"value":"tok\u003c1\u003e","label":"_acme-challenge.shop"})");
  EXPECT_EQ(sets[1].body, R"({"value":"tok2"})");
  const auto clear = shop_->Requests(ShopRoute::kChallengeClear).at(0);
  EXPECT_EQ(clear.method, "DELETE");
  EXPECT_EQ(clear.body, "");
  EXPECT_EQ(clear.headers.Get("Authorization"), sets[0].headers.Get("Authorization"));

  shop_->Answer(ShopRoute::kChallengeClear, ShopAnswer::Error(401, "access_unknown", "no"));
  base::Status refused = challenges.Clear(ctx_);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(base::As<Refused>(refused.Err())->status, 401);
  // The requests were not cleared, so this is the earlier successful clear plus two refused tries.
  EXPECT_EQ(shop_->Count(ShopRoute::kChallengeClear), 3u);
}

}  // namespace
}  // namespace quarnel::uplink
