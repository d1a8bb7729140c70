// A paired bridge serves the shop's pages: a page greets it in the clear and over TLS checked
// against the bridge's own root, follows the hub's live events, and finds the pages' side gone
// while the bridge is switched off and back, with nothing left behind, once it is on again; the
// status document tells where the pages' side listens and why it does not.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <thread>

#include "e2e/pages_fixture.h"
#include "fakes/escpos/fake_printer.h"
#include "support/eventually.h"
#include "support/two_hosts.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakeShop;
using quarnel::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whether a connection to 127.0.0.1:port is refused (nothing listens there).
bool refused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool no = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
                  errno == ECONNREFUSED;
  ::close(fd);
  return no;
}

// A listener of the test's own on 0.0.0.0:port, so that the bridge cannot have the port.
class TakenPort {
 public:
  explicit TakenPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    taken_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
             ::listen(fd_, 1) == 0;
  }
  ~TakenPort() { ::close(fd_); }
  bool Taken() const { return taken_; }

 private:
  int fd_;
  bool taken_ = false;
};

// The keys of the status document's pages' part, in their order.
std::vector<std::string> lanKeys(const boost::json::value& status) {
  std::vector<std::string> keys;
  if (!status.is_object() || !status.as_object().contains("lan")) return keys;
  for (const auto& m : status.as_object().at("lan").as_object()) keys.push_back(m.key());
  return keys;
}

class PagesTest : public PagesFixture {
 protected:
  void SetUp() override {
    auto started = FakeShop::Start();
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    shop_ = std::move(started).Value();
    shop_->SetSync(PagesSyncAnswer({}));
    Pair(*shop_);
  }
  // Runs the bridge and waits until its pages' side holds the LAN secret.
  std::unique_ptr<Process> runReady(const Env& extra = {}) {
    auto run = Run(extra);
    EXPECT_TRUE(WaitReady()) << run->Err();
    return run;
  }
  // Whether a fresh page's hello on the plain port verifies.
  bool greets() const {
    const Page page = PlainPage();
    return page.Greet(public_key_).Ok();
  }
  std::string control() const { return bridge_.Control(); }

  std::unique_ptr<FakeShop> shop_;
};

TEST_F(PagesTest, APageGreetsTheBridgeInTheClearAndOverTlsCheckedAgainstItsOwnRoot) {
  auto run = runReady();
  const std::string http = std::to_string(http_port_);
  const std::string https = std::to_string(https_port_);

  const Page plain = PlainPage();
  auto hello = plain.Greet(public_key_);
  ASSERT_TRUE(hello.Ok()) << hello.Err().Text() << run->Err();
  EXPECT_EQ(hello->bridge_id, kBridgeID);
  EXPECT_EQ(hello->host, "127.0.0.1:" + http);
  EXPECT_FALSE(hello->version.empty());

  // The grant the server signed with the LAN secret lets the page in; one for another bridge,
  // or none, does not.
  auto status = plain.Get("/lan/v1/status");
  ASSERT_TRUE(status.Ok()) << status.Err().Text();
  EXPECT_EQ(status->status, 200) << status->body;
  EXPECT_EQ(At(status->Json(), "bridge.id"), kBridgeID);
  auto foreign = PlainPage({.bridge_id = "bridge-2"}).Get("/lan/v1/status");
  ASSERT_TRUE(foreign.Ok());
  EXPECT_EQ(foreign->status, 401);
  EXPECT_EQ(foreign->Text("message"), "the LAN grant is for another bridge");
  Page::Options ungranted = plain.Opts();
  ungranted.grant.clear();
  auto without = Page(ungranted).Get("/lan/v1/status");
  ASSERT_TRUE(without.Ok());
  EXPECT_EQ(without->Text("error"), "missing_grant");

  // The root comes from /ca.crt on loopback, and the encrypted port's chain verifies against it
  // for the address 127.0.0.1; without it, the system's roots do not know the bridge.
  auto root = plain.Root();
  ASSERT_TRUE(root.Ok()) << root.Err().Text();
  auto download = plain.Get("/ca.crt");
  ASSERT_TRUE(download.Ok());
  EXPECT_EQ(download->header_content_type, "application/x-x509-ca-cert");
  const std::string pem = PemOfDer(*root);
  const Page secure = SecurePage(pem);
  auto secure_hello = secure.Greet(public_key_);
  ASSERT_TRUE(secure_hello.Ok()) << secure_hello.Err().Text() << run->Err();
  EXPECT_EQ(secure_hello->host, "127.0.0.1:" + https);
  auto secure_status = secure.Get("/lan/v1/status");
  ASSERT_TRUE(secure_status.Ok());
  EXPECT_EQ(secure_status->status, 200) << secure_status->body;
  auto secure_root = secure.Root();
  ASSERT_TRUE(secure_root.Ok()) << secure_root.Err().Text();
  EXPECT_EQ(*secure_root, *root);
  EXPECT_FALSE(SecurePage("").Greet(public_key_).Ok());

  // The twins on the IPv6 loopback address answer alike.
  Page::Options on_six = plain.Opts();
  on_six.base = "http://[::1]:" + http;
  auto six = Page(on_six).Greet(public_key_);
  ASSERT_TRUE(six.Ok()) << six.Err().Text();
  EXPECT_EQ(six->host, "[::1]:" + http);
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
}

TEST_F(PagesTest, ADeviceOnTheShopsNetworkGetsTheFrontPageInTheClearAndNoGrantIsTaken) {
  // A staff device (host a) and the shop's PC (host b) on one private network.
  quarnel::testing::TwoHosts network("qpg");
  if (::geteuid() != 0 || !network.Make()) GTEST_SKIP() << "needs root and network namespaces";
  shop_->Close();  // the pages' side needs no server
  Env env = bridge_.Environment();
  auto run = std::make_unique<Process>(
      std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", network.B(), QuarnelBin(), "run",
                               "--data-dir", bridge_.DataDir(), "--control", control()},
      env);
  ASSERT_TRUE(run->WaitForErr("msg=\"the bridge is listening for the shop's pages\" "))
      << run->Err();

  const std::string at = "http://192.168.77.50:" + std::to_string(http_port_);
  const auto ask = [&](const std::string& path, bool granted) {
    return network.InA([&] {
      Page::Options o = PlainPage().Opts();
      o.base = at;
      if (!granted) o.grant.clear();
      return Page(o).Get(path);
    });
  };
  auto front = ask("/", false);
  ASSERT_TRUE(front && front->Ok()) << (front ? front->Err().Text() : "") << run->Err();
  const PageAnswer& page = **front;
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header_content_type, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<title>Quarnel \u2014 Front desk</title>"));
  EXPECT_THAT(page.body, HasSubstr("https://192.168.77.50:" + std::to_string(https_port_) + "/"));

  auto root = ask("/ca.crt", false);
  ASSERT_TRUE(root && root->Ok());
  EXPECT_EQ((*root)->status, 404);
  EXPECT_EQ((*root)->Text("message"),
            "over plain HTTP the bridge serves only its own calls; the console is at its encrypted "
            "address");
  auto granted = ask("/lan/v1/status", true);
  ASSERT_TRUE(granted && granted->Ok());
  EXPECT_EQ((*granted)->status, 401);
  EXPECT_EQ((*granted)->Text("error"), "grant_in_the_clear");

  auto hello = network.InA([&] {
    Page::Options o = PlainPage().Opts();
    o.base = at;
    return Page(o).Greet(public_key_);
  });
  ASSERT_TRUE(hello && hello->Ok()) << (hello ? hello->Err().Text() : "");
  EXPECT_EQ((*hello)->host, "192.168.77.50:" + std::to_string(http_port_));
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
}

TEST_F(PagesTest, TheHubTellsAConnectedPageOfAPrinterTheServerAdded) {
  fakes::FakePrinter printer;
  shop_->SetSync(PagesSyncAnswer({.poll_seconds = 5}));
  auto run = runReady();
  const Page page = PlainPage();
  auto token = page.RealtimeToken();
  ASSERT_TRUE(token.Ok()) << token.Err().Text();
  auto feed = HubFeed::Open(page, *token, 10s);
  ASSERT_TRUE(feed.Ok()) << feed.Err().Text() << run->Err();
  EXPECT_TRUE(StatusHolds([](const auto& s) { return At(s, "lan.pages") == "1"; }));

  shop_->SetSync(PagesSyncAnswer({.printers = {{"p1", printer.Addr()}}, .poll_seconds = 5}));
  const auto told = (*feed)->WaitFor(
      [](const HubEvent& e) {
        return e.type == "printer.status" && At(e.data, "printerId") == "p1" &&
               At(e.data, "reach") == "reachable";
      },
      30s);
  ASSERT_TRUE(told.has_value()) << run->Err();
  EXPECT_EQ(At(told->data, "paper"), "ok");
  EXPECT_EQ(At(told->data, "cover"), "closed");
  EXPECT_EQ(told->id.size(), 32u);

  // Switching the bridge off ends the page's connection as a shutdown.
  ASSERT_EQ(bridge_.Tell("disable").code, 0);
  EXPECT_TRUE(Eventually([&] { return (*feed)->Ended(); }, 10s));
  EXPECT_EQ((*feed)->DisconnectCode(), 3001);
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
}

TEST_F(PagesTest, SwitchingOffAndOnAndRestartingLeavesNoPortOrThreadBehind) {
  auto run = runReady();
  ASSERT_TRUE(greets()) << run->Err();
  const std::string http = std::to_string(http_port_);
  const std::string https = std::to_string(https_port_);
  const std::vector<std::string> serving = run->ListeningSockets();
  EXPECT_THAT(serving, ::testing::IsSupersetOf({"0.0.0.0:" + http, "0.0.0.0:" + https,
                                                "[::1]:" + http, control()}));
  // Its certificates cannot name ::1, so the encrypted port has no twin there.
  EXPECT_THAT(serving, ::testing::Not(::testing::Contains("[::1]:" + https)));
  const std::vector<std::string> switched_off = {control()};

  // One cycle first: what a first start makes once (the hub's seat) stays from then on.
  constexpr int kCycles = 4;
  int threads = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(bridge_.Tell("disable").code, 0);
    EXPECT_TRUE(Eventually([&] { return refused(http_port_); }, 10s)) << run->Err();
    EXPECT_TRUE(Eventually([&] { return run->ListeningSockets() == switched_off; }, 10s))
        << ::testing::PrintToString(run->ListeningSockets());
    const auto off = Status();
    EXPECT_EQ(At(off, "phase"), "disabled");
    EXPECT_EQ(At(off, "lan"), "");

    ASSERT_EQ(bridge_.Tell("enable").code, 0);
    EXPECT_TRUE(Eventually([&] { return greets(); }, 15s, 50ms)) << run->Err();
    EXPECT_TRUE(Eventually([&] { return run->ListeningSockets() == serving; }, 10s))
        << ::testing::PrintToString(run->ListeningSockets());
    if (cycle == 0) threads = run->Threads();
  }
  // A restart runs the whole start-up again in the same process: a start after the first one
  // and one at each switch on. (A count read now could miss a line not read yet, and the wait
  // would then end at once.)
  ASSERT_EQ(bridge_.Tell("restart").code, 0);
  EXPECT_TRUE(run->WaitForErr("the bridge is working", 1 + kCycles + 1)) << run->Err();
  EXPECT_TRUE(Eventually([&] { return greets(); }, 15s, 50ms)) << run->Err();
  EXPECT_TRUE(Eventually([&] { return run->ListeningSockets() == serving; }, 10s))
      << ::testing::PrintToString(run->ListeningSockets());
  EXPECT_TRUE(Eventually([&] { return run->Threads() <= threads; }, 15s, 20ms))
      << run->Threads() << " threads, " << threads << " after the first cycle";
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
}

TEST_F(PagesTest, StatusShowsWhereThePagesSideListensAndWhyItDoesNot) {
  const std::string http = std::to_string(http_port_);
  const std::string https = std::to_string(https_port_);
  {
    auto run = runReady();
    const boost::json::value s = Status();
    EXPECT_EQ(At(s, "lan.listening"), "0.0.0.0:" + http);
    EXPECT_EQ(At(s, "lan.listeningHttps"), "0.0.0.0:" + https);
    EXPECT_EQ(At(s, "lan.notListening"), "");
    EXPECT_EQ(At(s, "lan.notListeningHttps"), "");
    EXPECT_EQ(At(s, "lan.console"), kShopPage);
    EXPECT_EQ(At(s, "lan.ready"), "true");
    EXPECT_EQ(At(s, "lan.pages"), "0");
    // Trust and firewall are tried once per start, on a task of their own.
    EXPECT_TRUE(StatusHolds([](const auto& s) { return At(s, "lan.rootTrusted") == "true"; }))
        << run->Err();
    const boost::json::value told = Status();
    // The tests' trust folder stands in for this PC's trust store, and the status says so.
    EXPECT_EQ(At(told, "lan.rootTrust"),
              "in the folder " + bridge_.TrustDir() + " that QUARNEL_TRUST_DIR names");
    EXPECT_THAT(At(told, "lan.firewall"), StartsWith("no firewall rule is managed on this PC"));
    EXPECT_THAT(At(told, "lan.firewall"), HasSubstr(http));
    EXPECT_THAT(At(told, "lan.firewall"), HasSubstr(https));
    EXPECT_EQ(lanKeys(told),
              (std::vector<std::string>{"listening", "listeningHttps", "rootTrusted", "rootTrust",
                                        "firewall", "console", "ready", "pages", "publicName"}));
    // The public-name keeper runs beside the encrypted listener, with no name from the server.
    EXPECT_EQ(At(told, "lan.publicName"), R"({"on":false,"held":false,"asking":false})");
    run->Signal(SIGTERM);
    ASSERT_EQ(run->Wait(), 0) << run->Err();
  }

  // The plain port is taken and the encrypted one switched off: the bridge prints all the same
  // and says why the pages cannot reach it.
  http_port_ = FreePort();
  const std::string taken_port = std::to_string(http_port_);
  TakenPort taken(http_port_);
  ASSERT_TRUE(taken.Taken());
  auto run = Run({{"QUARNEL_LAN_HTTP", taken_port}, {"QUARNEL_LAN_HTTPS", " OFF "}});
  ASSERT_TRUE(run->WaitForErr("the bridge is working")) << run->Err();
  ASSERT_TRUE(StatusHolds([](const auto& s) { return At(s, "lan.ready") == "true"; }))
      << run->Err();
  const boost::json::value s = Status();
  EXPECT_EQ(At(s, "lan.listening"), "");
  EXPECT_THAT(At(s, "lan.notListening"),
              StartsWith("port " + taken_port + " could not be opened: "));
  EXPECT_EQ(At(s, "lan.listeningHttps"), "");
  EXPECT_EQ(At(s, "lan.notListeningHttps"), "switched off with QUARNEL_LAN_HTTPS=off");
  EXPECT_EQ(At(s, "lan.rootTrusted"), "false");
  EXPECT_EQ(At(s, "lan.rootTrust"), "");
  EXPECT_TRUE(
      StatusHolds([](const auto& s) { return At(s, "lan.firewall") == "no port to open"; }));
  EXPECT_EQ(lanKeys(Status()),
            (std::vector<std::string>{"notListening", "notListeningHttps", "rootTrusted",
                                      "firewall", "console", "ready", "pages"}));
  EXPECT_TRUE(run->WaitForErr("the bridge is not listening for the shop's pages in the clear"));
  EXPECT_TRUE(run->WaitForErr("the bridge has no encrypted listener for the shop's pages"));
  EXPECT_TRUE(refused(https_port_));
  run->Signal(SIGTERM);
  EXPECT_EQ(run->Wait(), 0) << run->Err();
}

}  // namespace
}  // namespace quarnel::e2e
