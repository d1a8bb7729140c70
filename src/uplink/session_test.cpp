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
  void SetUp() override {
    auto shop = FakeShop::Start();
    ASSERT_TRUE(shop.Ok()) << shop.Err().Text();
    shop_ = std::move(*shop);
    shop_->AcceptDeviceToken("dev");
    auto api = NewAPI(shop_->Origin());
    ASSERT_TRUE(api.Ok()) << api.Err().Text();
    api_.emplace(*api);
    session_.emplace(*api_, "dev", [this] { return now_; });
  }

  // One "Bearer" operation through the session.
  base::Result<JobsAnswer> jobs() {
    return session_->Run(ctx_, [&](const std::string& access) {
      return api_->jobs(ctx_, access, 10);
    });
  }

  base::Context ctx_ = base::Context::Background();
  base::TimePoint now_ = base::Clock::from_time_t(1797328800);
  std::unique_ptr<FakeShop> shop_;
  std::optional<API> api_;
  std::optional<Session> session_;
};

TEST_F(SessionTest, TakesATokenAndRenewsItUnderAMinuteLeft) {
  shop_->SetExpiresIn(120);
  ASSERT_TRUE(jobs().Ok());
  ASSERT_TRUE(jobs().Ok());
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 1u);
  const auto first = shop_->Requests(ShopRoute::kJobs).at(0).headers.Get("Authorization");
  EXPECT_EQ(shop_->Requests(ShopRoute::kJobs).at(1).headers.Get("Authorization"), first);

  now_ += std::chrono::seconds(60);  // exactly 60 seconds left: still good
  ASSERT_TRUE(jobs().Ok());
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 1u);
  now_ += std::chrono::seconds(1);  // 59 seconds left: renewed first
  ASSERT_TRUE(jobs().Ok());
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 2u);
  EXPECT_NE(shop_->Requests(ShopRoute::kJobs).at(3).headers.Get("Authorization"), first);
}

TEST_F(SessionTest, ATokenForNoTimeIsRenewedEveryTime) {
  shop_->SetExpiresIn(0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(jobs().Ok());
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 3u);
}

TEST_F(SessionTest, AnEndlessLifetimeIsKeptWithoutOverflowing) {
  shop_->SetExpiresIn(std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(jobs().Ok());
  now_ += std::chrono::hours(24 * 300);
  ASSERT_TRUE(jobs().Ok());
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 1u);
}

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
  EXPECT_EQ(base::As<Refused>(got.Err())->Status, 401);
  // Two sessions, two tries, no third.
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 2u);
  EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 2u);

  // Other refusals are not retried.
  shop_->Answer(ShopRoute::kJobs, ShopAnswer::Error(403, "forbidden", "no"));
  shop_->ClearRequests();
  EXPECT_FALSE(jobs().Ok());
  EXPECT_EQ(shop_->Count(ShopRoute::kJobs), 1u);
}

TEST_F(SessionTest, ARefusedDeviceTokenReachesTheCallerAsItIs) {
  Session stranger(*api_, "revoked", [this] { return now_; });
  auto got = stranger.Run(ctx_, [&](const std::string& access) -> base::Status {
    return api_->ack(ctx_, access, "j", 1);
  });
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Text(), "the API answered 401 device_unknown: this bridge is not paired with the shop");
  EXPECT_EQ(shop_->Count(ShopRoute::kAck), 0u);
  EXPECT_EQ(shop_->Count(ShopRoute::kSession), 1u);
}

TEST_F(SessionTest, ChallengesKeepASessionOfTheirOwn) {
  Challenges challenges(*api_, "dev", [this] { return now_; });
  ASSERT_TRUE(challenges.Set(ctx_, "_acme-challenge.shop", "tok<1>").Ok());
  ASSERT_TRUE(challenges.Set(ctx_, "", "tok2").Ok());
  ASSERT_TRUE(challenges.Clear(ctx_).Ok());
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
  EXPECT_EQ(base::As<Refused>(refused.Err())->Status, 401);
  EXPECT_EQ(shop_->Count(ShopRoute::kChallengeClear), 3u);
}

}  // namespace
}  // namespace quarnel::uplink
