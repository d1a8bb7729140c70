/*
 * Runs the API client against a fake shop server started by each test and checks both directions:
 * the exact requests the calls put on the wire, read back from the shop's request log, and what
 * the caller gets for each kind of answer. Tests that need a certain answer script it before the
 * call, while the others use the shop's built-in behaviour. A refusal is told from an unreadable
 * or cancelled answer by whether the error can be viewed as a `Refused`.
 */
#include "uplink/api.h"

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "fakes/shop/fake_shop.h"

namespace quarnel::uplink {
namespace {

using fakes::FakeShop;
using fakes::ShopAnswer;
using fakes::ShopRequest;
using fakes::ShopRoute;

class APITest : public ::testing::Test {
 protected:
  // The base address is given with a trailing slash, which the client has to drop: the first test
  // compares `Base()` with the bare origin. A failed ASSERT here keeps the test body from running,
  // so tests use `shop_` and `api_` unchecked.
  void SetUp() override {
    auto shop = FakeShop::Start();
    ASSERT_TRUE(shop.Ok()) << shop.Err().Text();
    shop_ = std::move(*shop);
    auto api = NewAPI(shop_->Origin() + "/");
    ASSERT_TRUE(api.Ok()) << api.Err().Text();
    // The client can only be built once the shop has an origin, hence the optional.
    api_.emplace(*api);
  }

  // The access token of a fresh session with the built-in shop.
  std::string access() {
    // The shop must know the device token before a session is asked for with it. ASSERT cannot be
    // used in a function that returns a value, so a failure is recorded and the test goes on with
    // an empty token.
    shop_->AcceptDeviceToken("dev");
    auto s = api_->session(ctx_, "dev");
    EXPECT_TRUE(s.Ok()) << s.Err().Text();
    return s.Ok() ? s->access_token : "";
  }

  // Falls back to an empty `Refused` when the error is of another kind, so the test fails with the
  // error's text and not on a null pointer. The result may point into `err`, so callers keep the
  // error alive while they read it.
  static const Refused& refusal(const base::Error& err) {
    const Refused* r = base::As<Refused>(err);
    EXPECT_NE(r, nullptr) << err.Text();
    static const Refused none;
    return r != nullptr ? *r : none;
  }

  base::Context ctx_ = base::Context::Background();
  // Declared before `api_`, so the client is destroyed first and the shop outlives it.
  std::unique_ptr<FakeShop> shop_;
  std::optional<API> api_;
};

TEST_F(APITest, PairAndSessionOverLoopback) {
  EXPECT_EQ(api_->Base(), shop_->Origin());
  auto paired = api_->Pair(ctx_, "ABCD-EFGH-JKLM", "cHVibGlj", "0.5.1", "linux/amd64");
  ASSERT_TRUE(paired.Ok()) << paired.Err().Text();
  EXPECT_EQ(paired->bridge.id, "bridge-1");
  EXPECT_EQ(paired->bridge.name, "Front desk");

  // The body is compared as text, so the order of its members counts too.
  const auto pair = shop_->Requests(ShopRoute::kPair).at(0);
  EXPECT_EQ(
      pair.body,
      R"({"code":"ABCD-EFGH-JKLM","publicKey":"cHVibGlj","version":"0.5.1","platform":"linux/amd64"})");
  EXPECT_EQ(pair.headers.Get("Accept"), "application/json");
  EXPECT_EQ(pair.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(pair.headers.Has("Authorization"));
  // A server or proxy that refuses requests without a user agent takes the bridge's.
  EXPECT_EQ(pair.headers.Get("User-Agent"), "quarnel/0.5.1");

  // The session uses the device token that pairing just gave, which ties the two calls together as
  // in a real start.
  auto session = api_->session(ctx_, paired->device_token);
  ASSERT_TRUE(session.Ok()) << session.Err().Text();
  EXPECT_EQ(session->expires_in, 3600);
  const auto s = shop_->Requests(ShopRoute::kSession).at(0);
  EXPECT_EQ(s.headers.Get("Authorization"), "Device " + paired->device_token);
  EXPECT_FALSE(s.headers.Has("Content-Type"));  // no body, so no content type

  // The error text is built from status, code and message, in that order.
  auto wrong = api_->Pair(ctx_, "WXYZ-WXYZ-WXYZ", "k", "0.5.1", "linux/amd64");
  ASSERT_FALSE(wrong.Ok());
  EXPECT_EQ(refusal(wrong.Err()).status, 403);
  EXPECT_EQ(wrong.Err().Text(),
            "the API answered 403 code_unknown: this pairing code is unknown or used up");
}

// Makes all calls first and then reads the log by route: `at(0)` is the first call on a route and
// `at(1)` the second.
TEST_F(APITest, RoutesPathsAndQueries) {
  const std::string token = access();
  ASSERT_TRUE(api_->ack(ctx_, token, "job/1 ü", 7).Ok());  // 204 with no body is success
  // Dots need no escaping by the usual rules, but a bare ".." as a path segment would mean one
  // level up and reach another route. The expected path therefore has it as "%2E%2E".
  ASSERT_TRUE(api_->nack(ctx_, token, "..", "jammed", true, false).Ok());
  ASSERT_TRUE(api_->jobs(ctx_, token, 10).Ok());
  // An empty cursor or a zero number leaves its parameter out altogether, so this call and the
  // ones below with "" and 0 must show a target without a query.
  ASSERT_TRUE(api_->changes(ctx_, token, "").Ok());
  ASSERT_TRUE(api_->changes(ctx_, token, "c 1&2").Ok());
  ASSERT_TRUE(api_->documents(ctx_, token, "", 0).Ok());
  ASSERT_TRUE(api_->documents(ctx_, token, "c9", 12).Ok());
  ASSERT_TRUE(api_->sync(ctx_, token, "", 0).Ok());
  ASSERT_TRUE(api_->sync(ctx_, token, "blk 1", 42).Ok());
  auto beat = api_->heartbeat(ctx_, token, Heartbeat{"0.5.1", "linux/amd64", {}, {}, {}, {}});
  ASSERT_TRUE(beat.Ok()) << beat.Err().Text();
  ASSERT_TRUE(
      api_->call(ctx_, "POST", "/api/bridge/v1/found", bearer(token), R"({"printers":[]})").Ok());
  EXPECT_EQ(shop_->Requests(ShopRoute::kFound).at(0).body, R"({"printers":[]})");

  const auto ack = shop_->Requests(ShopRoute::kAck).at(0);
  // The slash must become "%2F", or the id would split into two segments; "ü" becomes its two
  // UTF-8 bytes, "%C3%BC".
  EXPECT_EQ(ack.path, "/api/bridge/v1/jobs/job%2F1%20%C3%BC/ack");
  EXPECT_EQ(ack.job_id, "job/1 ü");
  EXPECT_EQ(ack.body, R"({"seq":7})");
  EXPECT_EQ(ack.headers.Get("Authorization"), "Bearer " + token);
  const auto nack = shop_->Requests(ShopRoute::kNack).at(0);
  EXPECT_EQ(nack.path, "/api/bridge/v1/jobs/%2E%2E/nack");
  EXPECT_EQ(nack.body, R"({"error":"jammed","retryable":true,"uncertain":false})");

  EXPECT_EQ(shop_->Requests(ShopRoute::kJobs).at(0).target, "/api/bridge/v1/jobs?limit=10");
  EXPECT_EQ(shop_->Requests(ShopRoute::kJobs).at(0).headers.Get("Content-Type"), "");
  EXPECT_EQ(shop_->Requests(ShopRoute::kChanges).at(0).target, "/api/bridge/v1/changes");
  // A query writes a space as "+" where a path has "%20". The "&" must become "%26", or it would
  // end the value after "c 1".
  EXPECT_EQ(shop_->Requests(ShopRoute::kChanges).at(1).target,
            "/api/bridge/v1/changes?since=c+1%262");
  EXPECT_EQ(shop_->Requests(ShopRoute::kChanges).at(1).Param("since"), "c 1&2");
  EXPECT_EQ(shop_->Requests(ShopRoute::kDocuments).at(0).target, "/api/bridge/v1/documents");
  // "number" comes before "since", although the call takes the cursor first.
  EXPECT_EQ(shop_->Requests(ShopRoute::kDocuments).at(1).target,
            "/api/bridge/v1/documents?number=12&since=c9");
  EXPECT_EQ(shop_->Requests(ShopRoute::kSync).at(0).target, "/api/bridge/v1/sync");
  EXPECT_EQ(shop_->Requests(ShopRoute::kSync).at(1).target,
            "/api/bridge/v1/sync?fiscalBlock=blk+1&fiscalNumber=42");
}

TEST_F(APITest, SyncCarriesItsDateAndItsFiscalMembers) {
  const std::string token = access();
  ShopAnswer answer =
      ShopAnswer::Json(R"({"bridge":{"id":"b1"},"pollSeconds":60,"fiscalOffline":{"terms":1}})");
  answer.date = "Tue, 15 Dec 2026 10:00:00 GMT";
  shop_->Answer(ShopRoute::kSync, answer);
  auto synced = api_->sync(ctx_, token, "", 0);
  // Two results are checked: the call's own, for the exchange, and `problem`, for reading the
  // answer.
  ASSERT_TRUE(synced.Ok()) << synced.Err().Text();
  EXPECT_TRUE(synced->problem.Ok());
  EXPECT_EQ(synced->answer.poll_seconds, 60);
  // The fiscal member is handed on as JSON text, not as parsed fields.
  EXPECT_EQ(synced->answer.fiscal_offline, R"({"terms":1})");
  // 1797328800 is 15 December 2026, 10:00:00 UTC, in seconds since 1970.
  EXPECT_EQ(synced->date, base::WallClock::from_time_t(1797328800));

  // An answer that cannot be read still hands its fiscal members on.
  answer = ShopAnswer::Json(R"({"printers":"none","fiscalOffline":{"terms":2},"fiscalReport":{}})");
  // The older HTTP date form, with a full weekday and a two-digit year, must give the same instant
  // as the first answer.
  answer.date = "Tuesday, 15-Dec-26 10:00:00 GMT";
  shop_->Answer(ShopRoute::kSync, answer);
  synced = api_->sync(ctx_, token, "b", 3);
  ASSERT_TRUE(synced.Ok()) << synced.Err().Text();
  EXPECT_EQ(synced->problem.Text(),
            "the API's answer to GET /api/bridge/v1/sync?fiscalBlock=b&fiscalNumber=3 could not "
            "be read: printers is not a list");
  EXPECT_EQ(synced->answer.fiscal_offline, R"({"terms":2})");
  EXPECT_EQ(synced->answer.fiscal_report, "{}");
  EXPECT_EQ(synced->date, base::WallClock::from_time_t(1797328800));

  // A date that cannot be read gives a zero date and does not fail the call.
  answer.date = "yesterday";
  shop_->Answer(ShopRoute::kSync, answer);
  synced = api_->sync(ctx_, token, "", 0);
  ASSERT_TRUE(synced.Ok());
  EXPECT_TRUE(base::IsZero(synced->date));
}

TEST_F(APITest, Refusals) {
  const std::string token = access();
  // What one scripted answer must turn into: the fields of the `Refused` and the text of the
  // error.
  struct Case {
    ShopAnswer answer;
    int status;
    std::string code;
    base::Duration retry_after;
    std::string text;
  };
  ShopAnswer seconds = ShopAnswer::Error(503, "maintenance", "back soon");
  seconds.retry_after = "120";
  ShopAnswer dated = ShopAnswer::Error(429, "slow_down", "too many");
  // Kept out of the table because the wait depends on the clock, so only a range can be checked.
  dated.retry_after = base::FormatHttpDate(base::WallClock::now() + std::chrono::hours(1));
  ShopAnswer html = ShopAnswer::Json("<html><body>Service Unavailable</body></html>", 503);
  html.content_type = "text/html";
  // The code and message come from a JSON error body. The HTML page has neither, so its text ends
  // at the status; the 410 has a message but no code, and "gone" does not show in its text either.
  // Without a Retry-After the wait is zero.
  const Case cases[] = {
      {seconds, 503, "maintenance", std::chrono::seconds(120),
       "the API answered 503 maintenance: back soon"},
      {html, 503, "", base::Duration(0), "the API answered 503"},
      {ShopAnswer::Error(401, "bridge_throttled", "wait"), 401, "bridge_throttled",
       base::Duration(0), "the API answered 401 bridge_throttled: wait"},
      {ShopAnswer::Json(R"({"message":"gone"})", 410), 410, "", base::Duration(0),
       "the API answered 410"},
  };
  for (const auto& c : cases) {
    shop_->FailNext(ShopRoute::kJobs, 1, c.answer);
    auto got = api_->jobs(ctx_, token, 10);
    ASSERT_FALSE(got.Ok());
    const Refused& r = refusal(got.Err());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.retry_after, c.retry_after);
    EXPECT_EQ(got.Err().Text(), c.text);
  }

  // The date form: an hour ahead, give or take the time the exchange took.
  shop_->FailNext(ShopRoute::kJobs, 1, dated);
  auto got = api_->jobs(ctx_, token, 10);
  ASSERT_FALSE(got.Ok());
  EXPECT_GT(refusal(got.Err()).retry_after, std::chrono::minutes(59));
  EXPECT_LE(refusal(got.Err()).retry_after, std::chrono::hours(1));
}

TEST_F(APITest, BodiesAreCutAt32MiB) {
  const std::string token = access();
  // A thousand bytes over the limit, so a cut body has a length that differs from the one sent.
  const std::string big(kMaxAnswerBytes + 1000, 'x');
  shop_->FailNext(ShopRoute::kJobs, 1, ShopAnswer::Json(big, 500));
  auto refused = api_->jobs(ctx_, token, 10);
  ASSERT_FALSE(refused.Ok());
  // A refusal keeps the body up to the limit and drops the last 1000 bytes.
  EXPECT_EQ(refusal(refused.Err()).body.size(), kMaxAnswerBytes);

  // A 2xx answer that long arrives cut, so it cannot be read.
  shop_->FailNext(ShopRoute::kChanges, 1,
                  ShopAnswer::Json(R"({"cursor":")" + big + R"(","changed":[]})"));
  // The cut falls inside the cursor's string, so its closing quote never arrives and the JSON is
  // incomplete.
  auto changes = api_->changes(ctx_, token, "");
  ASSERT_FALSE(changes.Ok());
  // `rfind` from position 0 tests for a prefix; the reader's own wording after it is left open.
  EXPECT_EQ(changes.Err().Text().rfind(
                "the API's answer to GET /api/bridge/v1/changes could not be read: ", 0),
            0u);
  // The status was a success, so this must not look like a refusal by the server.
  EXPECT_EQ(base::As<Refused>(changes.Err()), nullptr);
}

TEST_F(APITest, NeverFollowsARedirect) {
  // A second shop plays the foreign host; its request log shows whether the redirect was followed.
  auto other = FakeShop::Start();
  ASSERT_TRUE(other.Ok());
  ShopAnswer moved = ShopAnswer::Empty(307);
  moved.headers.Set("Location", (*other)->Origin() + "/api/bridge/v1/jobs?limit=10");
  shop_->Answer(ShopRoute::kJobs, moved);
  auto got = api_->jobs(ctx_, "secret-access", 10);
  ASSERT_FALSE(got.Ok());
  // The redirect comes back as a refusal with its own status.
  EXPECT_EQ(refusal(got.Err()).status, 307);
  // The bearer token never reached the other host.
  EXPECT_TRUE((*other)->Requests().empty());
}

// A 404 can mean two things here: intents that were answered, with results in the body, or a route
// the server does not know. The body decides, not the status.
TEST_F(APITest, IntentsUnderA404) {
  const std::string token = access();
  const std::vector<IntentEnvelope> envelopes = {
      {"k1", "order.place", "", "", {}, "", "", "u", R"({"a":1})"}};
  auto applied = api_->intents(ctx_, token, envelopes);
  ASSERT_TRUE(applied.Ok()) << applied.Err().Text();
  ASSERT_EQ(applied->results.size(), 1u);
  EXPECT_EQ(applied->results[0].outcome, "applied");

  // The body holds results, so the call succeeds despite the 404 and the caller sees the reason
  // for each intent.
  shop_->FailNext(ShopRoute::kIntents, 1,
                  ShopAnswer::Json(R"({"serverClock":"c","results":[{"idempotencyKey":"k1",)"
                                   R"("outcome":"refused","reason":"unknown order"}]})",
                                   404));
  auto answered = api_->intents(ctx_, token, envelopes);
  ASSERT_TRUE(answered.Ok()) << answered.Err().Text();
  EXPECT_EQ(answered->results[0].reason, "unknown order");

  // The same status with a plain error body has no results and stays a refusal.
  shop_->FailNext(ShopRoute::kIntents, 1, ShopAnswer::Error(404, "not_found", "no route"));
  auto unknown = api_->intents(ctx_, token, envelopes);
  ASSERT_FALSE(unknown.Ok());
  EXPECT_EQ(refusal(unknown.Err()).status, 404);
}

TEST_F(APITest, CancelledWhileTheServerWaits) {
  ShopAnswer slow = ShopAnswer::Json(R"({"jobs":[],"hasMore":false})");
  // Twice the five seconds allowed at the end, so a call that waited for the answer would fail the
  // test.
  slow.delay = std::chrono::seconds(10);
  shop_->Answer(ShopRoute::kJobs, slow);
  const base::Context ctx = ctx_.WithCancel();
  // Cancelled once the server holds the request.
  shop_->Observe([&](const ShopRequest& r) {
    // Cancelling from inside the shop makes sure the request is already under way; cancelling
    // before the call would test a different path.
    if (r.route == ShopRoute::kJobs) ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = api_->jobs(ctx, "t", 10);
  // The observer holds `ctx` by reference and the shop outlives this function, so it is removed
  // before `ctx` goes away.
  shop_->Observe(nullptr);
  ASSERT_FALSE(got.Ok());
  // The caller must be able to tell its own cancel from a network failure.
  EXPECT_TRUE(base::Is(got.Err(), base::ErrCanceled)) << got.Err().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quarnel::uplink
