/*
 * Runs requests through the bridge's guard and checks who gets in and what the refused are told.
 * The fixture builds an API on fake clocks with an address list the tests can change, adds one
 * probe route, and puts the guard around the route table and a front handler. A call sets the
 * arrival address and the Host header apart from each other, so that either can be wrong alone.
 * The status and body then show whether the guard, the route table or the front handler answered.
 * Other tests count how often the address list is asked for as the clocks move.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/testing/api.h"
#include "support/fake_clocks.h"

namespace quarnel::lan {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The guard around the split, with one route of its own and a front handler that names itself.
class GuardTest : public ::testing::Test {
 protected:
  // Each call builds a new API whose address cache is empty, and rebuilds handler_ from it, so
  // later calls are served by the new API. A test must call this before Call.
  void Make(bool with_public_name) {
    Config config;
    config.bridge_id = "b-1";
    // The list is read when the bridge asks, not when the config is made: a test may change
    // addresses_ after Make and tell from asked_ whether the bridge has looked again.
    config.addresses = [this] {
      ++asked_;
      return addresses_;
    };
    // The capitals matter: the guard lowers label and zone before it compares, so a Host ending in
    // ".shop7.bridges.example" must still match. Left unset, no name but localhost is taken, only
    // addresses.
    if (with_public_name)
      config.public_name = [] { return PublicName{"Shop7", "Bridges.Example"}; };
    config.now = clocks_.WallFn();
    config.steady = clocks_.SteadyFn();
    config.log = base::Logger::Discard();
    api_ = API::New(std::move(config));
    // The probe answers a JSON string and the front handler plain "front", so the body alone tells
    // which of the two was reached.
    ApiTesting::Route(*api_, "/lan/v1/probe", "GET", [](http::Request&) {
      return reply(200, [](auto& w) { w.String("probe"); });
    });
    // The guard is outermost: a refused request reaches neither the route table nor the front
    // handler.
    handler_ = api_->Guard(api_->HandlerWith(
        [](http::Request&) { return http::Response::With(200, "text/plain", "front"); }));
  }

  // The arrival becomes the connection's local address and decides the 403; the Host header
  // decides the 421. An empty arrival gives the guard no IP to go by, which it refuses with 403.
  http::Response Call(const std::string& arrival, const std::string& host, bool tls = false,
                      const std::string& target = "/lan/v1/probe") {
    test::PlainConnection conn(test::ArrivedAt(arrival, tls));
    http::Headers headers;
    headers.Add("Host", host);
    return test::Serve(handler_, conn, "GET", target, headers);
  }

  // Two private addresses, so that a request can arrive on one and name the other.
  std::vector<std::string> addresses_ = {"192.168.1.20", "10.1.2.3"};
  // Make does not reset this count, so a test that goes on with the same fixture compares it with
  // an earlier value.
  int asked_ = 0;
  quarnel::testing::FakeClocks clocks_;
  std::unique_ptr<API> api_;
  http::Handler handler_;
};

TEST_F(GuardTest, AdmitsOnlyTheShopsNetworkAndThisBridgesOwnNames) {
  struct Case {
    std::string arrival;
    std::string host;
    bool tls;
    bool public_name;
    int status;
  };
  // Ports are compared as text, so "047611" is not 47611. An IPv4 address mapped into IPv6 equals
  // its plain form: in c0a8:163, c0a8 is 192.168 and 0163 is 1.99. Among the public names,
  // 192-168-001-20 is not the usual writing of the address, 8-8-8-8 is not private, 10-0-0-5 is
  // private but not this PC's, and "x.192-168-1-20" leaves a dot in the part before the suffix.
  const Case cases[] = {
      // Where the request arrived.
      {"169.254.1.2:47611", "169.254.1.2:47611", false, false, 403},
      {"8.8.8.8:47611", "8.8.8.8:47611", false, false, 403},
      {"172.32.0.1:47611", "localhost:47611", false, false, 403},
      {"[2001:db8::1]:47611", "localhost:47611", false, false, 403},
      {"[fe80::1]:47611", "localhost:47611", false, false, 403},
      {"", "localhost:47611", false, false, 403},
      {"[::1]:47611", "localhost:47611", false, false, 200},
      {"127.0.0.1:47611", "[::1]:47611", false, false, 200},
      {"127.8.9.10:47611", "127.0.0.1:47611", false, false, 200},
      {"172.31.255.1:47611", "172.31.255.1:47611", false, false, 200},
      {"10.9.9.9:47611", "10.9.9.9:47611", false, false, 200},
      // The Host's port must be the arrival port; without one it is the scheme's.
      {"127.0.0.1:47611", "LOCALHOST:47611", false, false, 200},
      {"127.0.0.1:47611", "localhost", false, false, 421},
      {"127.0.0.1:47611", "localhost:047611", false, false, 421},
      {"127.0.0.1:47611", "localhost:", false, false, 421},
      {"127.0.0.1:80", "localhost", false, false, 200},
      {"127.0.0.1:443", "localhost", true, false, 200},
      {"127.0.0.1:443", "localhost", false, false, 421},
      {"[::1]:80", "[::1]", false, false, 200},
      {"127.0.0.1:47611", "", false, false, 421},
      // An address of this PC: the arrival address, or one of the PC's list.
      {"192.168.1.20:47612", "192.168.1.20:47612", true, false, 200},
      {"10.1.2.3:47612", "192.168.1.20:47612", true, false, 200},
      {"172.16.5.5:47612", "10.1.2.3:47612", true, false, 200},
      {"172.16.5.5:47612", "172.16.5.6:47612", true, false, 421},
      {"192.168.1.20:47612", "192.168.1.20:47611", true, false, 421},
      {"[::ffff:192.168.1.99]:47611", "192.168.1.99:47611", false, false, 200},
      {"192.168.1.99:47611", "[::ffff:192.168.1.99]:47611", false, false, 200},
      {"192.168.1.99:47611", "[::ffff:c0a8:163]:47611", false, false, 200},
      {"192.168.1.20:47611", "shop.example:47611", false, false, 421},
      // A public name encodes one of this PC's private addresses.
      {"192.168.1.20:47612", "192-168-1-20.shop7.bridges.example:47612", true, true, 200},
      {"192.168.1.20:47612", "192-168-1-20.SHOP7.Bridges.EXAMPLE:47612", true, true, 200},
      {"172.16.5.5:47612", "10-1-2-3.shop7.bridges.example:47612", true, true, 200},
      {"192.168.1.20:47612", "192-168-1-20.shop7.bridges.example:47611", true, true, 421},
      {"192.168.1.20:47612", "192-168-001-20.shop7.bridges.example:47612", true, true, 421},
      {"192.168.1.20:47612", "192-168-1.shop7.bridges.example:47612", true, true, 421},
      {"192.168.1.20:47612", "8-8-8-8.shop7.bridges.example:47612", true, true, 421},
      {"192.168.1.20:47612", "10-0-0-5.shop7.bridges.example:47612", true, true, 421},
      {"192.168.1.20:47612", "x.192-168-1-20.shop7.bridges.example:47612", true, true, 421},
      {"192.168.1.20:47612", ".shop7.bridges.example:47612", true, true, 421},
      {"192.168.1.20:47612", "192-168-1-20.other.bridges.example:47612", true, true, 421},
      {"192.168.1.20:47612", "192-168-1-20.shop7.bridges.example:47612", true, false, 421},
  };
  // The public name is fixed when the API is built, so the table is walked twice, each time with a
  // new API and only the cases meant for it.
  for (const bool with_public_name : {false, true}) {
    Make(with_public_name);
    for (const Case& c : cases) {
      if (c.public_name != with_public_name) continue;
      SCOPED_TRACE(c.arrival + " Host " + c.host + (c.tls ? " over TLS" : ""));
      const http::Response res = Call(c.arrival, c.host, c.tls);
      EXPECT_EQ(res.status, c.status) << res.body;
      // A 200 alone could come from the front handler too; the body proves that the probe route
      // answered.
      if (c.status == 200) {
        EXPECT_EQ(res.body, "\"probe\"\n");
      }
    }
  }
}

// The guard answers these itself, before the origin layer that adds Vary to a route's answer. The
// bodies are compared whole, with their final newline.
TEST_F(GuardTest, RefusalsAreProblemsWithoutVary) {
  Make(false);
  // Arrival and Host agree here, so the Host check would pass; the public arrival address alone
  // brings the 403.
  const http::Response forbidden = Call("8.8.8.8:47611", "8.8.8.8:47611");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body,
            R"({"error":"forbidden","message":"the bridge answers only on the shop's own network"})"
            "\n");
  EXPECT_EQ(forbidden.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(forbidden.headers.Get("Cache-Control"), "no-store");
  EXPECT_FALSE(forbidden.headers.Has("Vary"));

  const http::Response misdirected = Call("127.0.0.1:47611", "evil\"<x>\x01:47611");
  EXPECT_EQ(misdirected.status, 421);
  EXPECT_EQ(misdirected.body,
            R"({"error":"misdirected_request","message":"the bridge is called by its own )"
            R"(address, not by \"evil\\\"\u003cx\u003e\\x01:47611\""})"
            "\n");
  EXPECT_FALSE(misdirected.headers.Has("Vary"));
}

// The prefix includes its closing slash: "/lan/" belongs to the table and gets its 404, while
// "/lan" and "/lanx/v1/probe" go to the front handler.
TEST_F(GuardTest, OnlyPathsUnderLanGoToTheRouteTable) {
  Make(false);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/lan/v1/probe?x=1", 200, "\"probe\"\n"},
      {"/lan/v1/nothing", 404,
       R"({"error":"not_found","message":"the bridge has no such call"})"
       "\n"},
      {"/lan/v2/probe", 404,
       R"({"error":"not_found","message":"the bridge has no such call"})"
       "\n"},
      {"/lan/", 404,
       R"({"error":"not_found","message":"the bridge has no such call"})"
       "\n"},
      {"/lan", 200, "front"},
      {"/", 200, "front"},
      {"/lanx/v1/probe", 200, "front"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Arrival and Host are ones the guard admits, so the path alone decides the answer.
    const http::Response res = Call("127.0.0.1:47611", "localhost:47611", false, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Only a route of the table answers through the origin layer.
    EXPECT_EQ(res.headers.Has("Vary"), c.target.starts_with("/lan/v1/probe"));
  }
}

// The list is asked for again only when it is more than five seconds old: at exactly 5 s the old
// one still serves, at 5.001 s it is replaced.
TEST_F(GuardTest, ThePCsAddressesAreAskedAtMostEveryFiveSeconds) {
  Make(false);
  EXPECT_EQ(api_->Addresses(), addresses_);
  EXPECT_EQ(asked_, 1);
  // Changes what the next ask would return; the bridge still holds the list from its first ask.
  addresses_ = {"10.7.7.7"};
  clocks_.Advance(5s);
  EXPECT_EQ(api_->Addresses(), (std::vector<std::string>{"192.168.1.20", "10.1.2.3"}));
  EXPECT_EQ(Call("10.7.7.8:47611", "10.7.7.7:47611").status, 421);
  EXPECT_EQ(asked_, 1);
  clocks_.Advance(1ms);
  EXPECT_EQ(Call("10.7.7.8:47611", "10.7.7.7:47611").status, 200);
  EXPECT_EQ(asked_, 2);

  // With no address function configured the list is empty, and the call returns before it reads
  // the steady clock.
  Config none;
  none.log = base::Logger::Discard();
  EXPECT_TRUE(API::New(std::move(none))->Addresses().empty());
}

// The five seconds are elapsed time: a wall clock stepped back does not keep the PC's old
// addresses for the step, nor does one stepped forward ask again at once.
TEST_F(GuardTest, AWallClockStepNeitherKeepsNorDropsTheAddresses) {
  Make(false);
  // Both steps run against one API, so each round must begin with a list that is due to be asked
  // for: the first because nothing was asked yet, the second because of the advance that ends the
  // round before.
  for (const base::Duration step : {-1h, 1h}) {
    SCOPED_TRACE(step == -1h ? "set back an hour" : "set forward an hour");
    const int before = asked_;
    (void)api_->Addresses();
    EXPECT_EQ(asked_, before + 1);
    clocks_.StepWall(step);
    (void)api_->Addresses();
    // Only the wall clock has moved, so by the steady clock the list has no age yet and is not
    // asked for again.
    EXPECT_EQ(asked_, before + 1);
    clocks_.Advance(5001ms);
    (void)api_->Addresses();
    EXPECT_EQ(asked_, before + 2);
    // Makes the list too old once more, so that the next round's first call asks again.
    clocks_.Advance(5001ms);
  }
}

}  // namespace
}  // namespace quarnel::lan
