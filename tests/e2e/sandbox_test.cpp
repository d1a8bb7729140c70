// The sandbox of `make sandbox` (scripts/demo --serve) as a web developer uses it: started as a
// process, its settings read as JSON, and with them a page of the allowed origin greets the
// bridge, takes an order number, records an order and prints its ticket, which the sandbox's
// printer receives and shows; a page of another origin is refused. SIGINT stops it all and
// removes its folder. A settings port that is held stops it at once, and `make sandbox PORT=N`
// chooses another. In a network namespace with a private address, the settings name the
// address of the sealed way.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/time_text.h"
#include "e2e/pages_fixture.h"
#include "e2e/process.h"
#include "e2e/sandbox_settings.h"
#include "http/client.h"
#include "http/server.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/netns.h"
#include "support/run_command.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::Eventually;

// A page's origin as the developer gives it; the bridge and the settings compare it lowered.
constexpr char kGiven[] = "http://LocalHost:8123/";
constexpr char kOrigin[] = "http://localhost:8123";

// GET `url` with the header Origin: `origin`.
base::Result<http::ClientResponse> getWithOrigin(const std::string& url,
                                                 const std::string& origin) {
  http::ClientRequest request;
  request.url = url;
  request.headers.Set("Origin", origin);
  return http::Client().Do(base::Context::Background(), request);
}

std::string orderPlaced(const std::string& key) {
  return R"([{"idempotencyKey":")" + key +
         R"(","kind":"order.place","payload":{"table":4,"items":["2 x Espresso"]},"deviceClock":")" +
         base::FormatRfc3339Utc(base::WallClock::now(), base::Fraction::kMillis) + R"("}])";
}

// Stops the sandbox as Ctrl+C does when a test ends early, so that its bridge and folder go.
struct InterruptedAtEnd {
  Process& sandbox;
  ~InterruptedAtEnd() {
    if (sandbox.Wait(0ms)) return;
    sandbox.Signal(SIGINT);
    (void)sandbox.Wait(60s);
  }
};

TEST(SandboxTest, APageOfTheAllowedOriginGreetsTakesANumberRecordsAnOrderAndPrintsItsTicket) {
  const std::string settings_at =
      "http://127.0.0.1:" + std::to_string(quarnel::testing::FreePort());
  Process sandbox({"/bin/sh", QUARNEL_DEMO_SCRIPT, "--serve", QUARNEL_BUILD_DIR, "--origin", kGiven,
                   "--port", settings_at.substr(settings_at.rfind(':') + 1)},
                  {});
  const InterruptedAtEnd stop{sandbox};

  // The settings are served once the bridge is ready; before that its port is held, and a read
  // waits.
  base::Result<http::ClientResponse> read = base::Error("not read");
  ASSERT_TRUE(Eventually(
      [&] {
        read = getWithOrigin(settings_at + "/sandbox.json", kOrigin);
        return read.Ok() && read->status == 200;
      },
      90s, 200ms))
      << sandbox.Out() << sandbox.Err();
  EXPECT_EQ(read->headers.Get("Access-Control-Allow-Origin"), kOrigin);
  const boost::json::value settings = boost::json::parse(read->body);
  const std::string folder = At(settings, "folder");
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << read->body;
  // Printed as they are first served: a read waiting on the port since before is answered at
  // once, and may come before the lines.
  EXPECT_TRUE(sandbox.WaitForOut(read->body.substr(0, read->body.find("\"grant\""))))
      << "the settings are printed too:\n"
      << sandbox.Out();

  // A page of another origin may not read them.
  const base::Result<http::ClientResponse> foreign =
      getWithOrigin(settings_at + "/sandbox.json", "http://elsewhere.example");
  ASSERT_TRUE(foreign.Ok()) << foreign.Err().Text();
  EXPECT_FALSE(foreign->headers.Has("Access-Control-Allow-Origin"));

  const base::Result<base::Bytes> pairing_key =
      base::Base64Decode(At(settings, "pairingKey"), base::Base64::kStd);
  ASSERT_TRUE(pairing_key.Ok()) << read->body;
  const Page page({.base = At(settings, "bridge"),
                   .ca_pem = "",
                   .grant = At(settings, "grant"),
                   .origin = kOrigin});
  const base::Result<Hello> hello = page.Greet(*pairing_key);
  ASSERT_TRUE(hello.Ok()) << hello.Err().Text();
  EXPECT_EQ(hello->bridge_id, At(settings, "bridgeId"));

  const base::Result<PageAnswer> number = page.Number("number-1");
  ASSERT_TRUE(number.Ok()) << number.Err().Text();
  EXPECT_EQ(number->status, 200) << number->body;
  EXPECT_EQ(number->Text("number"), "A-0001");

  const base::Result<PageAnswer> recorded = page.RecordIntents(orderPlaced("order-1"));
  ASSERT_TRUE(recorded.Ok()) << recorded.Err().Text();
  EXPECT_EQ(recorded->status, 200) << recorded->body;

  const std::string ticket = "\x1b@Order A-0001\n2 x Espresso\n";
  const base::Result<PageAnswer> spooled =
      page.Print("ticket-1", At(settings, "printerId"), base::Bytes(ticket.begin(), ticket.end()));
  ASSERT_TRUE(spooled.Ok()) << spooled.Err().Text();
  EXPECT_EQ(spooled->status, 200) << spooled->body;
  EXPECT_TRUE(Eventually(
      [&] {
        const base::Result<PageAnswer> state = page.PrintState("ticket-1");
        return state.Ok() && state->Text("state") == "printed";
      },
      20s, 100ms));
  // The sandbox shows what its printer received, and what the shop's server took.
  EXPECT_TRUE(sandbox.WaitForOut(
      "the printer \"bar\" received 28 bytes:\n   \\x1b@Order A-0001\n   2 x Espresso\n"))
      << sandbox.Out();
  EXPECT_TRUE(sandbox.WaitForOut("the shop's server took the intent order-1: applied", 1, 30s))
      << sandbox.Out();

  // A page of another origin is refused; a new grant from the settings' address is taken.
  Page::Options elsewhere = page.Opts();
  elsewhere.origin = "http://elsewhere.example";
  const base::Result<PageAnswer> refused = Page(elsewhere).Number("number-2");
  ASSERT_TRUE(refused.Ok()) << refused.Err().Text();
  EXPECT_EQ(refused->Text("error"), "origin_not_allowed");
  const base::Result<http::ClientResponse> renewed =
      getWithOrigin(At(settings, "newGrant"), kOrigin);
  ASSERT_TRUE(renewed.Ok()) << renewed.Err().Text();
  Page::Options again = page.Opts();
  again.grant = At(boost::json::parse(renewed->body), "grant");
  const base::Result<PageAnswer> status = Page(again).Get("/lan/v1/status");
  ASSERT_TRUE(status.Ok()) << status.Err().Text();
  EXPECT_EQ(status->status, 200) << renewed->body << "\n" << status->body;

  sandbox.Signal(SIGINT);
  EXPECT_EQ(sandbox.Wait(60s), 0) << sandbox.Out() << sandbox.Err();
  EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  EXPECT_TRUE(Has(sandbox.Out(), "== stopped; " + folder + " is removed")) << sandbox.Out();
}

// A settings port that another program holds stops the sandbox before it starts anything, with
// the way to choose another; the port it takes unless told otherwise is none that this machine
// hands out for outgoing connections, which may hold any of theirs at any time.
TEST(SandboxTest, AHeldSettingsPortStopsItAtOnceAndTheDefaultOneIsNoneGivenToConnections) {
  base::Result<http::Listener> held = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(held.Ok()) << held.Err().Text();
  const std::string port = std::to_string(held->Port());
  Process sandbox({"/bin/sh", QUARNEL_DEMO_SCRIPT, "--serve", QUARNEL_BUILD_DIR, "--port", port},
                  {});
  const InterruptedAtEnd stop{sandbox};
  EXPECT_EQ(sandbox.Wait(60s), 1) << sandbox.Out() << sandbox.Err();
  EXPECT_TRUE(Has(sandbox.Out(), "the settings cannot be served at 127.0.0.1:" + port + ": "))
      << sandbox.Out();
  EXPECT_TRUE(Has(sandbox.Out(),
                  "another port: make sandbox PORT=N (scripts/demo --serve --port N); 0 lets the "
                  "system choose one\n"))
      << sandbox.Out();
  EXPECT_FALSE(Has(sandbox.Out(), "a bridge paired")) << sandbox.Out();

  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  ASSERT_TRUE(range >> low >> high);
  EXPECT_TRUE(kSandboxSettingsPort < low || kSandboxSettingsPort > high)
      << kSandboxSettingsPort << " lies in " << low << "-" << high;
}

// `make sandbox PORT=N` hands N to the sandbox; a PORT of the environment, which a web server of
// the page may have been given, is not taken.
TEST(SandboxTest, MakeSandboxTakesThePortFromItsCommandLine) {
  const std::string source =
      std::filesystem::path(QUARNEL_DEMO_SCRIPT).parent_path().parent_path().string();
  // Only prints what it would run; and as a make of its own, not one of a make around the tests.
  const std::string make = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -n -C " + source;
  struct Case {
    const char* name;
    std::string command;
    bool passed;
  };
  for (const Case& c : {
           Case{"on make's command line", make + " sandbox PORT=27123", true},
           Case{"in the environment", "PORT=27123 " + make + " sandbox", false},
       }) {
    SCOPED_TRACE(c.name);
    const quarnel::testing::Ran ran = quarnel::testing::RunCommand(c.command);
    ASSERT_EQ(ran.status, 0) << ran.out;
    const std::string run = LastLineWith(ran.out, "scripts/demo --serve");
    ASSERT_FALSE(run.empty()) << ran.out;
    EXPECT_EQ(Has(run, "--port '27123'"), c.passed) << run;
    EXPECT_EQ(Has(run, "--port"), c.passed) << run;
  }
}

// The sealed way as docs/pages-api.md tries it: the sandbox in a network namespace of its own
// whose loopback also holds a private address. Its settings name the bridge's plain port on that
// address, where the bridge greets a page and takes its grant only sealed.
TEST(SandboxTest, InANamespaceWithAPrivateAddressTheSettingsNameItForTheSealedWay) {
  const std::string ns = "qsandbox-" + std::to_string(::getpid());
  struct Gone {
    std::string ns;
    ~Gone() { (void)quarnel::testing::RunQuiet("ip netns del " + ns); }
  } gone{ns};
  if (::geteuid() != 0 || quarnel::testing::RunQuiet("ip netns add " + ns) != 0 ||
      quarnel::testing::RunQuiet("ip -n " + ns + " link set lo up") != 0 ||
      quarnel::testing::RunQuiet("ip -n " + ns + " addr add 10.99.0.1/32 dev lo") != 0) {
    GTEST_SKIP() << "needs root and network namespaces";
  }
  Process sandbox({"/bin/ip", "netns", "exec", ns, "/bin/sh", QUARNEL_DEMO_SCRIPT, "--serve",
                   QUARNEL_BUILD_DIR, "--origin", kGiven},
                  {});
  const InterruptedAtEnd stop{sandbox};
  const auto inside = [&](auto fn) { return quarnel::testing::InNamespace(ns, fn).value(); };

  base::Result<http::ClientResponse> read = base::Error("not read");
  ASSERT_TRUE(Eventually(
      [&] {
        read = inside([] {
          return getWithOrigin(
              "http://127.0.0.1:" + std::to_string(kSandboxSettingsPort) + "/sandbox.json",
              kOrigin);
        });
        return read.Ok() && read->status == 200;
      },
      90s, 200ms))
      << sandbox.Out() << sandbox.Err();
  const boost::json::value settings = boost::json::parse(read->body);
  const std::string plain = At(settings, "bridge");
  const std::string sealed = At(settings, "bridgeSealed");
  EXPECT_EQ(sealed, "http://10.99.0.1:" + plain.substr(plain.rfind(':') + 1)) << read->body;
  // The lines are printed once the settings are first served, and a read that waited on the
  // port since before is answered at once.
  EXPECT_TRUE(sandbox.WaitForOut("sealed:                   " + sealed + " (every call sealed)"))
      << sandbox.Out();

  const base::Result<base::Bytes> pairing_key =
      base::Base64Decode(At(settings, "pairingKey"), base::Base64::kStd);
  ASSERT_TRUE(pairing_key.Ok()) << read->body;
  const Page page(
      {.base = sealed, .ca_pem = "", .grant = At(settings, "grant"), .origin = kOrigin});
  const base::Result<Hello> hello = inside([&] { return page.Greet(*pairing_key); });
  ASSERT_TRUE(hello.Ok()) << hello.Err().Text();
  EXPECT_EQ(hello->host, sealed.substr(std::string("http://").size()));
  const base::Result<PageAnswer> clear = inside([&] { return page.Get("/lan/v1/status"); });
  ASSERT_TRUE(clear.Ok()) << clear.Err().Text();
  EXPECT_EQ(clear->status, 401) << clear->body;
  EXPECT_EQ(clear->Text("error"), "grant_in_the_clear");

  sandbox.Signal(SIGINT);
  EXPECT_EQ(sandbox.Wait(60s), 0) << sandbox.Out() << sandbox.Err();
}

}  // namespace
}  // namespace quarnel::e2e
