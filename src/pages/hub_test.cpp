/*
 * Puts the adapter over a real hub and checks that tokens, routes and events come through it, and
 * that the hub's refusals do too once it has closed. Each test keeps both ends: the adapter to
 * call, and the hub itself to close underneath it.
 */
#include "pages/hub.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace quarnel::pages {
namespace {

using namespace std::chrono_literals;

struct Started {
  std::shared_ptr<hub::Hub> local;
  std::shared_ptr<lan::Hub> pages;
};

Started start(base::WallNowFn now) {
  hub::Hub::Options options;
  options.bridge_id = "b-1";
  options.log = base::Logger::Discard();
  options.now = std::move(now);
  base::Result<std::unique_ptr<hub::Hub>> local = hub::Hub::Start(std::move(options));
  EXPECT_TRUE(local.Ok());
  std::shared_ptr<hub::Hub> shared = std::move(*local);
  return {shared, PagesHub(shared)};
}

TEST(PagesHubTest, HandsThePagesTheHubsTokensRoutesAndEvents) {
  // A whole second, as the token's expiry is.
  const base::WallTime at = std::chrono::floor<std::chrono::seconds>(base::WallClock::now());
  // The clock stands still at `at`, so the expiry can be compared exactly with `at + 15min`.
  Started s = start([at] { return at; });

  base::Result<lan::HubToken> token = s.pages->Token("maria", {"shop"});
  ASSERT_TRUE(token.Ok()) << token.Err().Text();
  EXPECT_FALSE(token->token.empty());
  EXPECT_EQ(token->expires, at + 15min);

  std::map<std::string, http::Handler> routes =
      s.pages->Routes([](const http::Request&) { return true; });
  std::vector<std::string> paths;
  for (const auto& [path, handler] : routes) paths.push_back(path);
  // The routes come in a `std::map`, so the paths are already sorted and the list needs no sorting
  // here.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/lan/v1/connection/http_stream", "/lan/v1/connection/sse",
                                      "/lan/v1/connection/websocket", "/lan/v1/emulation"}));

  EXPECT_TRUE(s.pages->SyncChanged({"orders"}, "page", "").Ok());
  EXPECT_TRUE(s.pages->IntentRecorded({"i-1"}).Ok());
}

TEST(PagesHubTest, PassesOnTheHubsRefusalOnceItClosed) {
  Started s = start(base::WallNow());
  // The adapter still shares the hub object, so the calls below reach a closed hub and return its
  // error.
  s.local->Close();
  EXPECT_FALSE(s.pages->SyncChanged({"orders"}, "page", "").Ok());
  EXPECT_FALSE(s.pages->IntentRecorded({"i-1"}).Ok());
}

}  // namespace
}  // namespace quarnel::pages
