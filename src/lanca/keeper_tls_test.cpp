// The keeper behind a real encrypted listener, asked by `openssl s_client`: on loopback, and
// from a second network namespace over a veth pair to private addresses of the listener's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "http/server.h"
#include "http/testing/http.h"
#include "lanca/internal/stored.h"
#include "lanca/keeper.h"
#include "lanca/testing/lanca.h"
#include "support/log_lines.h"
#include "support/netns.h"
#include "support/run_command.h"

namespace quarnel::lanca {
namespace {

using quarnel::testing::RunCommand;
using ::testing::HasSubstr;

// The authority is made at the real time and the keeper's `now` stays empty, because `openssl`
// checks validity on the system clock.
class KeeperTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UseMachineKey(dir_.File("machine.key"));
    auto created = internal::Create("Counter 1", base::WallClock::now());
    ASSERT_TRUE(created.Ok()) << created.Err().Text();
    authority_ = created->authority;
    // Only the root goes into this file, so a chain verifies just when the listener sends the
    // intermediate itself.
    testing::WritePem(dir_.File("root.pem"), authority_->RootDer());
    std::ofstream(dir_.File("request.txt"))
        << "GET / HTTP/1.1\r\nHost: bridge\r\nConnection: close\r\n\r\n";
    KeeperOptions options;
    options.authority = authority_;
    options.log = quarnel::testing::LoggerTo(lines_);
    KeeperHooks hooks;
    // With no listed addresses, a private address in a leaf can only have come from a handshake.
    hooks.addresses = [] { return std::vector<std::string>{}; };
    auto keeper = Keeper::New(std::move(options), std::move(hooks));
    ASSERT_TRUE(keeper.Ok()) << keeper.Err().Text();
    keeper_ = std::move(*keeper);
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close(std::chrono::seconds(2)).Ok());
    }
    // Deleting a namespace takes its end of the veth pair along, and with it the other end. The
    // list is empty unless the namespace test got that far.
    for (const std::string& ns : namespaces_) RunCommand("ip netns del " + ns);
    ::unsetenv("QUARNEL_MACHINE_KEY");
  }

  void Serve(http::Listener listener) {
    auto server = http::Server::Serve(
        std::move(listener),
        [](http::Request&) { return http::Response::With(200, "text/plain", "served"); },
        {.tls = keeper_->TLS()});
    ASSERT_TRUE(server.Ok()) << server.Err().Text();
    server_ = std::move(*server);
  }

  // `openssl s_client` to `host` (run in `ns` unless empty), checking the chain against the root
  // alone and the leaf against `host`.
  http::test::SClientRun Connect(const std::string& host, const std::string& ns = "",
                                 const std::string& extra = "") {
    return http::test::SClient(host, server_->Port(), dir_.File("root.pem"),
                               dir_.File("request.txt"), "-verify_ip " + host + " " + extra,
                               ns.empty() ? "" : "ip netns exec " + ns + " ");
  }

  quarnel::testing::TempDir dir_{"lanca-tls"};
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::shared_ptr<const Authority> authority_;
  std::unique_ptr<Keeper> keeper_;
  // Declared after `keeper_`, so destroyed before it, since its TLS settings call into the keeper.
  std::unique_ptr<http::Server> server_;
  std::vector<std::string> namespaces_;
};

TEST_F(KeeperTlsTest, LoopbackGetsAChainThatTheRootVerifies) {
  auto listener = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.Ok());
  Serve(std::move(*listener));
  // A server name is sent to show that it changes nothing. `-showcerts` lists what the listener
  // sent; entry 1, after the leaf at 0, is the intermediate.
  const http::test::SClientRun ran = Connect("127.0.0.1", "", "-servername some.name -showcerts");
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("Verify return code: 0 (ok)"));
  EXPECT_THAT(ran.out, HasSubstr("1 s:CN = Quarnel local intermediate (Counter 1)"));
  EXPECT_THAT(ran.out, HasSubstr("served"));
  EXPECT_NE(Connect("127.0.0.1", "", "-tls1_1").status, 0);
  // The first leaf names loopback, so neither connection made another.
  EXPECT_EQ(lines_->Count("a certificate was made"), 1);
}

TEST_F(KeeperTlsTest, EachPrivateAddressAHandshakeArrivesOnIsCoveredAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // The process id keeps runs side by side apart. With at most seven digits the link names have 13
  // characters, within Linux's limit of 15.
  const std::string tag = std::to_string(::getpid());
  const std::string bridge = "ql20b" + tag, device = "ql20d" + tag;
  // Noted before the commands run, so that `TearDown` also removes what a failed set-up leaves.
  namespaces_ = {bridge, device};
  const std::string va = "ql20va" + tag, vb = "ql20vb" + tag;
  // Both ends move first and get their addresses and `up` after, because Linux takes an interface
  // down and drops its addresses when it changes namespace. One link carries two private subnets,
  // so one listener can be reached on two addresses.
  for (const std::string& cmd :
       {"ip netns add " + bridge, "ip netns add " + device,
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + bridge, "ip link set " + vb + " netns " + device,
        "ip -n " + bridge + " addr add 192.168.77.20/24 dev " + va,
        "ip -n " + bridge + " addr add 10.77.0.20/24 dev " + va,
        "ip -n " + device + " addr add 192.168.77.50/24 dev " + vb,
        "ip -n " + device + " addr add 10.77.0.50/24 dev " + vb,
        "ip -n " + bridge + " link set " + va + " up",
        "ip -n " + device + " link set " + vb + " up", "ip -n " + bridge + " link set lo up"}) {
    const quarnel::testing::Ran ran = RunCommand(cmd);
    ASSERT_EQ(ran.status, 0) << cmd << ": " << ran.out;
  }
  // The listening socket is made inside the bridge's namespace.
  auto listener = quarnel::testing::Entered(
      quarnel::testing::InNamespace(bridge, [] { return http::Listener::Listen("0.0.0.0:0"); }));
  ASSERT_TRUE(listener.Ok()) << listener.Err().Text();
  // A socket stays in the namespace it was made in, so the server can run here, outside it, and
  // still be reached over the pair.
  Serve(std::move(listener).Value());

  // The third connection comes back to an address already named, so it must be served without a
  // new leaf.
  for (const std::string address : {"192.168.77.20", "10.77.0.20", "192.168.77.20"}) {
    SCOPED_TRACE(address);
    const http::test::SClientRun ran = Connect(address, device);
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_THAT(ran.out, HasSubstr("Verify return code: 0 (ok)"));
  }
  EXPECT_EQ(lines_->Count({"because=\"the PC's addresses changed\"", "addresses=192.168.77.20 "}),
            1)
      << lines_->All();
  EXPECT_EQ(lines_->Count(
                {"because=\"the PC's addresses changed\"", "addresses=10.77.0.20,192.168.77.20"}),
            1)
      << lines_->All();
  // One at the start and one for each new address.
  EXPECT_EQ(lines_->Count("a certificate was made"), 3);
}

}  // namespace
}  // namespace quarnel::lanca
