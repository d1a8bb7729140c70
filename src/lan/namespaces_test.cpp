// Requests from another host on a private network: two network namespaces joined by a veth
// pair, the bridge listening in one of them and curl calling from the other.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/internal/api_testing.h"
#include "lan/listeners.h"
#include "support/temp_dir.h"

namespace quarnel::lan {
namespace {

// Namespace "a" (the staff's device: 192.168.77.20 and 203.0.113.20) and namespace "b" (this
// PC: 192.168.77.50 and the public 203.0.113.50) on one link; removed when the object goes.
class TwoHosts {
 public:
  TwoHosts()
      : a_("qlan-a-" + std::to_string(::getpid())),
        b_("qlan-b-" + std::to_string(::getpid())),
        link_a_("qla" + std::to_string(::getpid() % 100000)),
        link_b_("qlb" + std::to_string(::getpid() % 100000)) {}
  ~TwoHosts() {
    run("ip netns del " + a_);
    run("ip netns del " + b_);
  }

  // Whether every step worked.
  bool Make() {
    const std::string steps[] = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip link add " + link_a_ + " type veth peer name " + link_b_,
        "ip link set " + link_a_ + " netns " + a_,
        "ip link set " + link_b_ + " netns " + b_,
        "ip -n " + a_ + " addr add 192.168.77.20/24 dev " + link_a_,
        "ip -n " + a_ + " addr add 203.0.113.20/24 dev " + link_a_,
        "ip -n " + b_ + " addr add 192.168.77.50/24 dev " + link_b_,
        "ip -n " + b_ + " addr add 203.0.113.50/24 dev " + link_b_,
        "ip -n " + a_ + " link set " + link_a_ + " up",
        "ip -n " + b_ + " link set " + link_b_ + " up",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
    };
    for (const std::string& step : steps) {
      if (run(step) != 0) {
        failed_ = step;
        return false;
      }
    }
    return true;
  }
  const std::string& Failed() const { return failed_; }

  // A listener on every IPv4 address of host b.
  base::Result<http::Listener> ListenInB(int port) {
    base::Result<http::Listener> out = base::Error("the namespace could not be entered");
    // A socket belongs to the namespace of the thread that made it.
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + b_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) out = Listen(port);
      if (ns >= 0) ::close(ns);
    }).join();
    return out;
  }

  // curl in host a; the status and the body.
  std::string CurlFromA(const std::string& args) {
    const std::string out = dir_.File("curl.txt");
    run("ip netns exec " + a_ + " curl -s -m 20 -w ' %{http_code}' " + args + " > " + out +
        " 2>&1");
    return quarnel::testing::ReadFile(out);
  }

 private:
  static int run(const std::string& cmd) { return std::system((cmd + " 2>/dev/null").c_str()); }

  const std::string a_, b_, link_a_, link_b_;
  std::string failed_;
  quarnel::testing::TempDir dir_{"quarnel-lan-netns"};
};

TEST(NamespacesTest, APageOnTheShopsNetworkGetsInWithThisBridgesAddressOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  TwoHosts hosts;
  ASSERT_TRUE(hosts.Make()) << hosts.Failed();

  Config config;
  config.log = base::Logger::Discard();
  std::unique_ptr<API> api = API::New(std::move(config));
  ApiTesting::Route(*api, "/lan/v1/probe", "GET", [](http::Request& req) {
    return reply(200, [&](auto& w) { w.String(req.Info().endpoints.remote_host); });
  });
  auto listener = hosts.ListenInB(0);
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
