// Requests from another host on a private network: two network namespaces joined by a veth
// pair, the bridge listening in one of them and curl calling from the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/listeners.h"
#include "lan/testing/api.h"
#include "support/two_hosts.h"

namespace quarnel::lan {
namespace {

TEST(NamespacesTest, APageOnTheShopsNetworkGetsInWithThisBridgesAddressOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // Host a, the staff's device, and host b, this PC, each with a public address as well.
  quarnel::testing::TwoHosts hosts("qlan", {"203.0.113.20/24"}, {"203.0.113.50/24"});
  ASSERT_TRUE(hosts.Make()) << hosts.Failed();

  Config config;
  config.log = base::Logger::Discard();
  std::unique_ptr<API> api = API::New(std::move(config));
  ApiTesting::Route(*api, "/lan/v1/probe", "GET", [](http::Request& req) {
    return reply(200, [&](auto& w) { w.String(req.Info().endpoints.remote_host); });
  });
  auto listener = quarnel::testing::Entered(hosts.InB([] { return Listen(0); }));
  ASSERT_TRUE(listener.Ok()) << listener.Err().Text();
  const std::string port = std::to_string(listener->Port());
  base::Result<Server> served =
      Serve(NewGate(512, 64)->Listener(std::move(*listener)),
            api->Guard(api->HandlerWith([](http::Request&) { return http::Response{}; })),
            base::Logger::Discard());
  ASSERT_TRUE(served.Ok()) << served.Err().Text();

  const std::string probe = "/lan/v1/probe";
  EXPECT_EQ(hosts.CurlFromA("http://192.168.77.50:" + port + probe), "\"192.168.77.20\"\n 200");
  EXPECT_EQ(
      hosts.CurlFromA("-H 'Host: shop.example:" + port + "' http://192.168.77.50:" + port + probe),
      "{\"error\":\"misdirected_request\",\"message\":\"the bridge is called by its own "
      "address, not by \\\"shop.example:" +
          port + "\\\"\"}\n 421");
  // Arriving on this PC's public address is refused, whatever the Host says.
  EXPECT_EQ(
      hosts.CurlFromA("-H 'Host: 192.168.77.50:" + port + "' http://203.0.113.50:" + port + probe),
      "{\"error\":\"forbidden\",\"message\":\"the bridge answers only on the shop's own "
      "network\"}\n 403");
  EXPECT_THAT(hosts.CurlFromA("http://203.0.113.50:" + port + probe), ::testing::EndsWith(" 403"));
  // The guard looks at where a request arrived, not where it came from.
  EXPECT_EQ(hosts.CurlFromA("--interface 203.0.113.20 http://192.168.77.50:" + port + probe),
            "\"203.0.113.20\"\n 200");
  served->Close();
}

}  // namespace
}  // namespace quarnel::lan
