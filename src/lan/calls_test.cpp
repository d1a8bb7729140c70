/*
 * Sends requests to the bridge's page calls in memory and compares whole answers: status, headers
 * and the exact JSON body with its closing newline. Each request goes from Call through the
 * handler that Make builds, carrying a grant signed with the same key the API was given. The clock
 * is fixed, so expiry and timestamps come out the same on every run. The fake hub and the log
 * lines belong to the fixture, not to the API, so a test may rebuild the API with Make and still
 * read what they recorded before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/testing/api.h"
#include "support/log_lines.h"
#include "token/token.h"

namespace quarnel::lan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Grant signs with these bytes and Make hands the same bytes to the API as base64. If the two
// differed, the calls that carry a grant would get 401 instead of the answers under test.
const base::Bytes kKey(32, 0x5a);
const base::WallTime kNow = base::WallTime(1700000000s);  // 2023-11-14T22:13:20Z

// The pages' routes of a bridge "b-1" called on loopback, with a hub or without.
class CallsTest : public ::testing::Test {
 protected:
  // Tests start with a hub and no state callback. Those that need something else call Make again
  // before their requests.
  void SetUp() override { Make(true); }

  // Replaces both the API and its handler, so routes added to the earlier API are gone afterwards.
  // An empty `state` is passed on as it is and stands for a bridge that reports no state.
  void Make(bool with_hub, std::function<State()> state = {}) {
    Config config;
    config.bridge_id = "b-1";
    config.name = "Counter <1>";
    config.version = "0.5.1";
    if (with_hub) config.hub = hub_;
    config.state = std::move(state);
    config.now = [] { return kNow; };
    config.log = quarnel::testing::LoggerTo(lines_);
    api_ = API::New(std::move(config));
    api_->SetAccess(base::Base64Encode(std::string(kKey.begin(), kKey.end()), base::Base64::kStd),
                    {"https://shop.example"});
    // Stands in for the front handler with a default response. The not_found bodies expected below
    // are therefore the API's own and not this handler's.
    handler_ = api_->HandlerWith([](http::Request&) { return http::Response{}; });
  }

  // A grant for "b-1"; `staff` empty names nobody.
  static std::string Grant(bool write, const std::string& staff) {
    // The audience and bridge id match the config made in Make. The expiry, 1700000600, is 600
    // seconds after kNow, so the grant is valid under the fixed clock whatever the real date is.
    // "sub" is left out altogether when there is no staff member, rather than written as an empty
    // string.
    return token::Sign(kKey, [&](base::JsonWriter& w) {
      w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("b-1");
      if (!staff.empty()) w.Key("sub").String(staff);
      w.Key("channels").BeginArray().String("shop").String("kitchen").EndArray();
      w.Key("exp").Int(1700000600).Key("write").Bool(write).EndObject();
    });
  }

  // Serves one request on a fresh connection that arrived on loopback. A `grant` of nullopt sends
  // no Authorization header at all, which the API reports as missing_grant, while a malformed text
  // is sent as it is and gives invalid_grant.
  http::Response Call(const std::string& method, const std::string& target,
                      std::optional<std::string> grant, const std::string& body = "",
                      http::Headers headers = {}) {
    test::PlainConnection conn(test::ArrivedAt("127.0.0.1:47611"));
    // Set after the caller's headers were taken, so the host agrees with the address the
    // connection arrived at.
    headers.Set("Host", "127.0.0.1:47611");
    if (grant) headers.Set("Authorization", "Bearer " + *grant);
    test::TextBody text(body);
    return test::Serve(handler_, conn, method, target, headers, text);
  }

  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  // Shared with each API made with a hub, and kept across Make. A failure set with FailWith
  // therefore stays set on the hub after a rebuild.
  std::shared_ptr<test::FakeHub> hub_ = std::make_shared<test::FakeHub>();
  std::unique_ptr<API> api_;
  // Declared after api_, so it is destroyed first and does not outlive the API it came from.
  http::Handler handler_;
};

// Checks the order in which a request is judged: path, then method, then grant, then write right,
// then staff member. Each step has a case that would fail a later step too, so swapping two of
// them changes an expected status or error.
TEST_F(CallsTest, TheWrappersOfTheRouteTable) {
  // Answers with the JSON string "in", so a body of "in" and a newline proves that the request
  // passed the wrappers and reached the route.
  const auto named = [](http::Request&) {
    return reply(200, [](base::JsonWriter& w) { w.String("in"); });
  };
  // These routes are added after SetUp took the handler, so the cases also show that the handler
  // finds routes added later.
  ApiTesting::Route(*api_, "/lan/v1/any-grant", "POST",
                    ApiTesting::WithGrant(*api_, false, "", named));
  ApiTesting::Route(*api_, "/lan/v1/writes", "POST", ApiTesting::WithGrant(*api_, true, "", named));
  // The text is both a switch and part of the answer: when it is not empty a staff member is
  // required, and it ends the no_staff_member message. The empty text of the two routes above asks
  // for nobody, which is why `writer` gets 200 from /lan/v1/writes.
  ApiTesting::Route(*api_, "/lan/v1/as-someone", "POST",
                    ApiTesting::WithGrant(*api_, true, "a receipt is issued as someone's", named));
  ApiTesting::RouteGetPost(*api_, "/lan/v1/both", named, named);
  // Matches by prefix, slash included: "/lan/v1/below/" with nothing after it is served, while
  // "/lan/v1/below" is not found.
  ApiTesting::RouteBelow(*api_, "/lan/v1/below/", named);

  // The three grants separate the two rights: this one names someone but may not write, the next
  // may write but names nobody, and the last does both.
  const std::string reader = Grant(false, "maria");
  const std::string writer = Grant(true, "");
  const std::string staff = Grant(true, "maria");
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> grant;
    int status;
    std::string error;  // empty: the route's own answer
    std::string message;
    std::string allow;
    // True for each known path, even when the answer is 401, 403 or 405; false for the paths that
    // give 404.
    bool vary;
  };
  const std::string read_only =
      "this grant reads only; recording an action, taking a number and printing need one with "
      "write";
  const Case cases[] = {
      {"POST", "/lan/v1/any-grant", std::nullopt, 401, "missing_grant",
       "this call needs the LAN grant: Authorization: Bearer \\u003cgrant\\u003e", "", true},
      {"POST", "/lan/v1/any-grant", "x.y.z", 401, "invalid_grant",
       "the LAN grant is not one the server made for this bridge", "", true},
      {"POST", "/lan/v1/any-grant", reader, 200, "", "", "", true},
      {"POST", "/lan/v1/writes", reader, 403, "read_only_grant", read_only, "", true},
      {"POST", "/lan/v1/writes", writer, 200, "", "", "", true},
      // The write right is asked before the member of staff.
      {"POST", "/lan/v1/as-someone", Grant(false, ""), 403, "read_only_grant", read_only, "", true},
      {"POST", "/lan/v1/as-someone", writer, 403, "no_staff_member",
       "this grant names no member of staff, and a receipt is issued as someone's", "", true},
      {"POST", "/lan/v1/as-someone", staff, 200, "", "", "", true},
      // The method is checked before the grant.
      {"GET", "/lan/v1/writes", std::nullopt, 405, "method_not_allowed",
       "this call is made with POST", "POST, OPTIONS", true},
      {"GET", "/lan/v1/both", std::nullopt, 200, "", "", "", true},
      {"POST", "/lan/v1/both?x=1", std::nullopt, 200, "", "", "", true},
      {"PUT", "/lan/v1/both", std::nullopt, 405, "method_not_allowed",
       "this call is made with GET or POST", "GET, POST, OPTIONS", true},
      {"GET", "/lan/v1/below/abc", std::nullopt, 200, "", "", "", true},
      {"GET", "/lan/v1/below/", std::nullopt, 200, "", "", "", true},
      {"GET", "/lan/v1/below", std::nullopt, 404, "not_found", "the bridge has no such call", "",
       false},
      // The table's own routes.
      {"GET", "/lan/v1/changed", staff, 405, "method_not_allowed", "this call is made with POST",
       "POST, OPTIONS", true},
      {"GET", "/lan/v1/realtime-token", staff, 405, "method_not_allowed",
       "this call is made with POST", "POST, OPTIONS", true},
      {"POST", "/lan/v1/status", staff, 405, "method_not_allowed", "this call is made with GET",
       "GET, OPTIONS", true},
      {"GET", "/lan/v1/status", std::nullopt, 401, "missing_grant",
       "this call needs the LAN grant: Authorization: Bearer \\u003cgrant\\u003e", "", true},
      {"POST", "/lan/v1/hello", std::nullopt, 405, "method_not_allowed",
       "this call is made with GET", "GET, OPTIONS", true},
      {"GET", "/lan/v1/nothing", staff, 404, "not_found", "the bridge has no such call", "", false},
      {"GET", "/lan/v2/hello", std::nullopt, 404, "not_found", "the bridge has no such call", "",
       false},
      {"GET", "/lan/v1/status/", staff, 404, "not_found", "the bridge has no such call", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const http::Response res = Call(c.method, c.target, c.grant);
    EXPECT_EQ(res.status, c.status);
    if (c.error.empty()) {
      EXPECT_EQ(res.body, "\"in\"\n");
    } else {
      EXPECT_EQ(res.body, "{\"error\":\"" + c.error + "\",\"message\":\"" + c.message + "\"}\n");
    }
    // Where no Allow header is expected the case holds an empty string, which is what Get must
    // give for it.
    EXPECT_EQ(res.headers.Get("Allow"), c.allow);
    EXPECT_EQ(res.headers.Get("Vary"), c.vary ? "Origin" : "");
  }
}

// A preflight is answered without a grant, since browsers send it without the Authorization
// header. The origin decides: "/lan/v1/status" takes only GET, yet a preflight that asks for POST
// there still gets 204 from a listed origin.
TEST_F(CallsTest, TheTableAnswersPreflightsOfListedOrigins) {
  for (const std::string path : {"/lan/v1/changed", "/lan/v1/status", "/lan/v1/realtime-token"}) {
    SCOPED_TRACE(path);
    const http::Response listed =
        Call("OPTIONS", path, std::nullopt, "",
             {{"Origin", "https://shop.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(listed.status, 204);
    // The answer names the asking origin itself, not a wildcard.
    EXPECT_EQ(listed.headers.Get("Access-Control-Allow-Origin"), "https://shop.example");
    const http::Response foreign =
        Call("OPTIONS", path, std::nullopt, "",
             {{"Origin", "https://other.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(foreign.status, 403);
  }
}

// A stopping bridge's state may already lack its printers: the call says it stops instead.
TEST_F(CallsTest, StatusOfAStoppingBridgeIsARefusalNotItsEmptiedState) {
  Make(true, [] {
    // The link still reads "connected" and the printer list is empty, so without the stopping
    // check a page would be told that a working bridge has no printers.
    State s;
    s.link = "connected";
    s.stopping = true;
    return s;
  });
  const http::Response res = Call("GET", "/lan/v1/status", Grant(false, ""));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body,
            R"({"error":"bridge_stopping","message":"this bridge is stopping; ask again in a few )"
            R"(seconds"})"
            "\n");
  // Keeps a cache from repeating the refusal once the bridge runs again.
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
}

TEST_F(CallsTest, StatusShowsTheStateWithListsNeverNull) {
  // One grant serves all three blocks: Make gives every API the same key and bridge id, so the
  // grant stays valid across rebuilds.
  const std::string grant = Grant(false, "");
  {
    SCOPED_TRACE("no state");
    const http::Response res = Call("GET", "/lan/v1/status", grant);
    EXPECT_EQ(res.status, 200);
    // Without a state callback the call still gives 200, with an empty link and empty arrays in
    // place of nulls, so a page can loop over the lists unchecked.
    EXPECT_EQ(res.body,
              R"({"bridge":{"id":"b-1","name":"Counter \u003c1\u003e","version":"0.5.1"},)"
              R"("link":"","printers":[],"peers":[],"standingInFor":[]})"
              "\n");
  }
  {
    SCOPED_TRACE("printers without siblings");
    Make(true, [] {
      State s;
      s.link = "connected";
      // Given as b, then a, but expected as a, then b: the answer sorts printers by id, whatever
      // order the callback uses.
      s.printers = {{"b", "reachable", "ok", "closed"}, {"a", "unknown", "low", "open"}};
      return s;
    });
    EXPECT_EQ(Call("GET", "/lan/v1/status", grant).body,
              R"({"bridge":{"id":"b-1","name":"Counter \u003c1\u003e","version":"0.5.1"},)"
              R"("link":"connected","printers":[)"
              R"({"id":"a","reach":"unknown","paper":"low","cover":"open"},)"
              R"({"id":"b","reach":"reachable","paper":"ok","cover":"closed"}],)"
              R"("peers":[],"standingInFor":[]})"
              "\n");
  }
  {
    SCOPED_TRACE("siblings in the callback's order");
    Make(true, [] {
      State s;
      s.link = "offline";
      // Unlike printers, siblings are not sorted: z stays ahead of c, in peers and in
      // standingInFor alike. A sibling with no time of last contact keeps its lastHeardAt key,
      // with the value null.
      s.peers = {{"z", "Bar", true, "2023-11-14T22:00:00Z"}, {"c", "Kitchen", false, std::nullopt}};
      s.standing_in_for = {"z", "c"};
      return s;
    });
    EXPECT_EQ(Call("GET", "/lan/v1/status", grant).body,
              R"({"bridge":{"id":"b-1","name":"Counter \u003c1\u003e","version":"0.5.1"},)"
              R"("link":"offline","printers":[],"peers":[)"
              R"({"id":"z","name":"Bar","heard":true,"lastHeardAt":"2023-11-14T22:00:00Z"},)"
              R"({"id":"c","name":"Kitchen","heard":false,"lastHeardAt":null}],)"
              R"("standingInFor":["z","c"]})"
              "\n");
  }
}

TEST_F(CallsTest, ARealtimeTokenComesFromTheHub) {
  // The expiry falls 900.4 seconds after 22:13:20. The answer drops the fraction and gives
  // 22:28:20.
  hub_->SetToken({"hub.token.text", kNow + 900s + 400ms});
  // A grant that only reads is enough here, as the token call does not ask for the write right.
  const http::Response res = Call("POST", "/lan/v1/realtime-token", Grant(false, "maria"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(res.body, R"({"transport":"quarnel-hub/1","url":"/lan/v1/connection/websocket",)"
                      R"("emulationUrl":"/lan/v1/emulation","token":"hub.token.text",)"
                      R"("channels":["shop","kitchen"],"expiresAt":"2023-11-14T22:28:20Z"})"
                      "\n");
  using Asked = std::pair<std::string, std::vector<std::string>>;
  // The hub is asked once, with the staff member and the channels taken from the grant in the
  // grant's order. The request has no body that could name others.
  EXPECT_EQ(hub_->TokenCalls(),
            (std::vector<Asked>{{"maria", std::vector<std::string>{"shop", "kitchen"}}}));

  hub_->FailWith(base::Error("the hub is closed"));
  const http::Response failed = Call("POST", "/lan/v1/realtime-token", Grant(false, "maria"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"server_error","message":"the bridge could not make a token"})"
                         "\n");
  // The hub's own reason goes to the log, while the page gets only the general message.
  EXPECT_EQ(lines_->Count({"level=ERROR", "could not make a connection token for the local hub",
                           "the hub is closed"}),
            1);

  // Having no hub is told apart from a hub that fails: 503 here, 500 above.
  Make(false);
  const http::Response none = Call("POST", "/lan/v1/realtime-token", Grant(false, "maria"));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"error":"hub_unavailable","message":"this bridge's hub is not running"})"
                       "\n");
}

// Only a notice that passes all checks may reach the hub. The cases separate a body of the wrong
// shape (400), a well-formed body with values outside the rules (422) and one that is too large
// (413).
TEST_F(CallsTest, AChangeNoticeIsCheckedThenPassedToTheHub) {
  // Exactly at the limit of 64 bytes; the case that appends one more "i" makes 65 and is refused.
  const std::string id64(64, 'i');
  // Eight entries but only five different kinds. The limit counts entries, so nine entries are
  // refused even though they too name just five kinds.
  const std::string kinds8 =
      R"(["orders","catalog","tables","printers","other","orders","orders","tables"])";
  const std::string bad_kinds =
      R"({"error":"invalid_kinds","message":"kinds must name what changed: orders, catalog, )"
      R"(tables, printers or other"})"
      "\n";
  const std::string bad_id =
      R"({"error":"invalid_id","message":"id must be the page's own id for this change, at )"
      R"(most 64 characters"})"
      "\n";
  const std::string not_json =
      R"({"error":"invalid_body","message":"the body is not the JSON this call takes"})"
      "\n";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  // The first case also carries an unknown key, "more", which is ignored. The case with the kind
  // "menu" and an empty id breaks both rules and must report the kinds, which fixes the order of
  // the two checks.
  const Case cases[] = {
      {"eight kinds with repeats and a 64-byte id",
       R"({"kinds":)" + kinds8 + R"(,"id":")" + id64 + R"(","more":1})", 204, ""},
      {"nine kinds",
       R"({"kinds":["orders","catalog","tables","printers","other","orders","orders","tables",)"
       R"("other"],"id":"p"})",
       422, bad_kinds},
      {"no kinds", R"({"kinds":[],"id":"p"})", 422, bad_kinds},
      {"kinds absent", R"({"id":"p"})", 422, bad_kinds},
      {"a kind outside the set", R"({"kinds":["orders","Orders"],"id":"p"})", 422, bad_kinds},
      {"kinds come before the id", R"({"kinds":["menu"],"id":""})", 422, bad_kinds},
      {"a 65-byte id", R"({"kinds":["orders"],"id":")" + id64 + R"(i"})", 422, bad_id},
      {"no id", R"({"kinds":["orders"]})", 422, bad_id},
      {"kinds of another type", R"({"kinds":"orders","id":"p"})", 400, not_json},
      {"an id of another type", R"({"kinds":["orders"],"id":7})", 400, not_json},
      {"not an object", R"(["orders"])", 400, not_json},
      {"larger than 4096 bytes",
       R"({"kinds":["orders"],"id":"p","pad":")" + std::string(4096, ' ') + R"("})", 413,
       R"({"error":"payload_too_large","message":"the body is larger than this call takes"})"
       "\n"},
  };
  // Any grant may tell: the write right is not needed.
  const std::string grant = Grant(false, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response res = Call("POST", "/lan/v1/changed", grant, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  const std::vector<test::FakeHub::Changed> changed = hub_->ChangedCalls();
  // Of all the cases only the first was accepted, so one recorded call proves that no refused
  // notice was passed on.
  ASSERT_EQ(changed.size(), 1u);
  // Repeats and order reach the hub as the page sent them; nothing is merged on the way.
  EXPECT_EQ(changed[0].kinds, (std::vector<std::string>{"orders", "catalog", "tables", "printers",
                                                        "other", "orders", "orders", "tables"}));
  // The source is set by the bridge, as the body has no such field.
  EXPECT_EQ(changed[0].source, "page");
  EXPECT_EQ(changed[0].id, id64);
}

TEST_F(CallsTest, AChangeNoticeTheHubCannotTakeIsAServerError) {
  const std::string body = R"({"kinds":["catalog"],"id":"page-7"})";
  // Run first with a working hub, so that the 500 below can only come from the failure set in
  // between and not from the body.
  const http::Response sent = Call("POST", "/lan/v1/changed", Grant(false, ""), body);
  EXPECT_EQ(sent.status, 204);
  EXPECT_EQ(sent.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(sent.body, "");

  hub_->FailWith(base::Error("the hub is closed"));
  const http::Response failed = Call("POST", "/lan/v1/changed", Grant(false, ""), body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"server_error","message":"the bridge could not pass this on"})"
                         "\n");
  EXPECT_EQ(lines_->Count({"level=ERROR", "could not tell the pages that something changed",
                           "error=\"the hub is closed\""}),
            1);

  // The same valid body now gets 503, because this API was made without a hub.
  Make(false);
  EXPECT_EQ(Call("POST", "/lan/v1/changed", Grant(false, ""), body).status, 503);
  // Without a hub the notice is still checked first.
  EXPECT_EQ(Call("POST", "/lan/v1/changed", Grant(false, ""), "{}").status, 422);
}

}  // namespace
}  // namespace quarnel::lan
