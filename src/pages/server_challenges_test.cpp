/*
 * Runs the challenge adapter against a fake shop through the uplink's API: a set, a clear, a
 * refusal and a closed server. It shows which failures reach the keeper as `publicname::Refused`:
 * a refusal answered by the server does, with its status and retry time, while a failure to get an
 * answer does not.
 */
#include "pages/internal/server_challenges.h"

#include <gtest/gtest.h>

#include "fakes/shop/fake_shop.h"
#include "uplink/api.h"

namespace quarnel::pages {
namespace {

using fakes::FakeShop;
using fakes::ShopAnswer;
using fakes::ShopRoute;

TEST(ServerChallengesTest, TheServersRefusalKeepsItsTextAndCarriesItsRetryTime) {
  auto started = FakeShop::Start();
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  std::unique_ptr<FakeShop> shop = std::move(started).Value();
  shop->AcceptDeviceToken("device-1");
  auto api = uplink::NewAPI(shop->Origin());
  ASSERT_TRUE(api.Ok());
  std::unique_ptr<publicname::Challenges> challenges =
      ServerChallenges(std::make_unique<uplink::Challenges>(*api, "device-1"));
  const base::Context ctx = base::Context::Background();

  ASSERT_TRUE(challenges->Set(ctx, "shop-7", "value-1").Ok());
  EXPECT_EQ(shop->Requests(ShopRoute::kChallengeSet).at(0).body,
            R"({"value":"value-1","label":"shop-7"})");
  ASSERT_TRUE(challenges->Clear(ctx).Ok());

  ShopAnswer busy = ShopAnswer::Error(503, "busy", "the records are being published; try later");
  // Given as text in the answer and expected below as a duration: `120` becomes 120 seconds in
  // `after`.
  busy.retry_after = "120";
  shop->Answer(ShopRoute::kChallengeSet, busy);
  const base::Status set = challenges->Set(ctx, "shop-7", "value-2");
  ASSERT_FALSE(set.Ok());
  EXPECT_EQ(set.Text(), "the API answered 503 busy: the records are being published; try later");
  // The text alone carries no retry time, so the typed refusal must be found in the error as well.
  const publicname::Refused* refused = base::As<publicname::Refused>(set.Err());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->after, std::chrono::seconds(120));

  // A failure that is not the server's answer passes as it is.
  shop->Close();
  const base::Status cleared = challenges->Clear(ctx);
  ASSERT_FALSE(cleared.Ok());
  EXPECT_EQ(base::As<publicname::Refused>(cleared.Err()), nullptr);
}

}  // namespace
}  // namespace quarnel::pages
