/*
 * Checks how the origin layer and the method check treat preflights and plain calls, by origin,
 * method and TLS state. The first two tests send their cases through the whole handler, a new
 * connection for each call, and look at status, headers and body. The test routes answer with the
 * request's method, which shows whether a call got through. The last test asks AllowOrigin
 * directly and then replaces the list of origins, which touches only its own fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/testing/api.h"

namespace quarnel::lan {
namespace {

// The origin layer and the method check around routes of a test table, called over plain HTTP
// on 192.168.1.20:47611 (Host "192.168.1.20:47611") unless a case says otherwise.
class OriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.log = base::Logger::Discard();
    api_ = API::New(std::move(config));
    api_->SetAccess("", {"  HTTPS://Console.Shop.Example// ", "http://till.local", " ", "/"});
    // Echoes the method as a JSON text, so a body of "GET" and a line end proves that the route's
    // handler ran.
    const http::Handler answer = [](http::Request& req) {
      return reply(200, [&](auto& w) { w.String(req.Method()); });
    };
    ApiTesting::Route(*api_, "/lan/v1/read", "GET", answer);
    ApiTesting::Route(*api_, "/lan/v1/write", "POST", answer);
    ApiTesting::RouteAny(*api_, "/lan/v1/any", answer);
    handler_ = api_->HandlerWith([](http::Request&) { return http::Response{}; });
  }

  // Adds the Host that the same-origin rule compares with, so a case must not pass its own. With
  // tls the Host stays as it is and the own origin turns from http to https.
  http::Response Call(const std::string& method, const std::string& path, http::Headers headers,
                      bool tls = false) {
    test::PlainConnection conn(test::ArrivedAt("192.168.1.20:47611", tls));
    headers.Add("Host", "192.168.1.20:47611");
    return test::Serve(handler_, conn, method, path, std::move(headers));
  }

  std::unique_ptr<API> api_;
  http::Handler handler_;
};

constexpr char kListed[] = "https://console.shop.example";
constexpr char kSame[] = "http://192.168.1.20:47611";
constexpr char kForeign[] = "https://evil.example";

TEST_F(OriginTest, PreflightsOfTrustedOriginsAreAnswered) {
  for (const std::string origin :
       {kListed, "HTTPS://CONSOLE.shop.example", kSame, "http://till.local"}) {
    SCOPED_TRACE(origin);
    // "TRUE" is there because the private-network header is compared exactly: only "true" gets the
    // allowing header back.
    for (const std::string private_network : {"", "true", "TRUE"}) {
      http::Headers h{{"Origin", origin}, {"Access-Control-Request-Method", "POST"}};
      if (!private_network.empty()) {
        h.Add("Access-Control-Request-Private-Network", private_network);
      }
      const http::Response res = Call("OPTIONS", "/lan/v1/write", h);
      EXPECT_EQ(res.status, 204);
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), origin);
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Headers"), "authorization, content-type");
      EXPECT_EQ(res.headers.Get("Access-Control-Max-Age"), "600");
      EXPECT_EQ(res.headers.Get("Access-Control-Allow-Private-Network"),
                private_network == "true" ? "true" : "");
      EXPECT_EQ(res.headers.Values("Vary"), std::vector<std::string>{"Origin"});
    }
  }
}

TEST_F(OriginTest, TheOriginMatrix) {
  const std::string not_allowed =
      R"({"error":"origin_not_allowed","message":"this origin may not call the bridge"})"
      "\n";
  const std::string wrong_method_get =
      R"({"error":"method_not_allowed","message":"this call is made with GET"})"
      "\n";
  struct Case {
    std::string name;
    std::string origin;  // "" for none
    std::string method;
    std::string path;
    // Sends Access-Control-Request-Method, which is what makes an OPTIONS a preflight.
    bool preflight;
    bool tls;
    int status;
    std::string allow_origin;  // Access-Control-Allow-Origin
    std::string body;          // "" for not looked at
  };
  // A foreign HEAD passes the origin layer as a GET does and gets its 405 from the method check,
  // while a foreign POST stops earlier with 403. The listed wrong method keeps its allow header on
  // the 405, because that header is set after the route has answered. An Origin with a trailing
  // slash fails, since the header itself is not trimmed.
  const Case cases[] = {
      {"a preflight without an origin", "", "OPTIONS", "/lan/v1/write", true, false, 403, "",
       not_allowed},
      {"a foreign preflight", kForeign, "OPTIONS", "/lan/v1/read", true, false, 403, "",
       not_allowed},
      {"the same host over TLS is another origin", "https://192.168.1.20:47611", "OPTIONS",
       "/lan/v1/read", true, false, 403, "", not_allowed},
      {"over TLS, https is the same origin", "https://192.168.1.20:47611", "OPTIONS",
       "/lan/v1/read", true, true, 204, "https://192.168.1.20:47611", ""},
      {"a listed origin with its slash", "https://console.shop.example/", "OPTIONS", "/lan/v1/read",
       true, false, 403, "", not_allowed},
      {"a listed GET", kListed, "GET", "/lan/v1/read", false, false, 200, kListed, "\"GET\"\n"},
      {"a listed POST", kListed, "POST", "/lan/v1/write", false, false, 200, kListed, "\"POST\"\n"},
      {"the same origin's POST", kSame, "POST", "/lan/v1/write", false, false, 200, kSame,
       "\"POST\"\n"},
      {"no origin, any method", "", "POST", "/lan/v1/write", false, false, 200, "", "\"POST\"\n"},
      {"a foreign GET is served without the header", kForeign, "GET", "/lan/v1/read", false, false,
       200, "", "\"GET\"\n"},
      {"a foreign HEAD", kForeign, "HEAD", "/lan/v1/read", false, false, 405, "", ""},
      {"a foreign POST", kForeign, "POST", "/lan/v1/write", false, false, 403, "", not_allowed},
      {"a foreign PUT to a route of any method", kForeign, "PUT", "/lan/v1/any", false, false, 403,
       "", not_allowed},
      {"a trusted route of any method", kListed, "PUT", "/lan/v1/any", false, false, 200, kListed,
       "\"PUT\"\n"},
      {"a listed wrong method", kListed, "POST", "/lan/v1/read", false, false, 405, kListed,
       "{\"error\":\"method_not_allowed\",\"message\":\"this call is made with GET\"}\n"},
      {"OPTIONS without a request method ends at the method check", "", "OPTIONS", "/lan/v1/read",
       false, false, 405, "", wrong_method_get},
      {"methods are compared exactly", "", "get", "/lan/v1/read", false, false, 405, "",
       wrong_method_get},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    if (!c.origin.empty()) h.Add("Origin", c.origin);
    if (c.preflight) h.Add("Access-Control-Request-Method", "GET");
    const http::Response res = Call(c.method, c.path, h, c.tls);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), c.allow_origin);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    // Every answer of a route, refusals included, varies by origin.
    EXPECT_EQ(res.headers.Values("Vary"), std::vector<std::string>{"Origin"});
    // The 405 cases go to the GET route, so one Allow value fits them; a 405 case on the POST
    // route would need another.
    if (c.status == 405) {
      EXPECT_EQ(res.headers.Get("Allow"), "GET, OPTIONS");
    }
  }
}

// A request without an Origin is allowed here, though its preflight is refused above: only the
// foreign class is turned away.
TEST_F(OriginTest, AllowOriginRefusesOnlyForeignOrigins) {
  for (const auto& [origin, allowed] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {kListed, true}, {kSame, true}, {kForeign, false}}) {
    test::PlainConnection conn(test::ArrivedAt("192.168.1.20:47611"));
    http::Headers h{{"Host", "192.168.1.20:47611"}};
    if (!origin.empty()) h.Add("Origin", origin);
    test::NoBody body;
    http::Request req("GET", "/", 11, h, base::Context::Background(), conn, body);
    EXPECT_EQ(api_->AllowOrigin(req), allowed) << origin;
  }
  // The origins are replaced whole.
  api_->SetAccess("", {kForeign});
  test::PlainConnection conn(test::ArrivedAt("192.168.1.20:47611"));
  test::NoBody body;
  // With Host x this is not the same origin either, so only the list could admit it, and the new
  // list no longer holds it.
  http::Request listed("GET", "/", 11, {{"Host", "x"}, {"Origin", kListed}},
                       base::Context::Background(), conn, body);
  EXPECT_FALSE(api_->AllowOrigin(listed));
}

}  // namespace
}  // namespace quarnel::lan
