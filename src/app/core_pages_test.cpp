// A paired bridge's core with its pages' side: the listeners answer, the status document shows
// the side, switching the bridge off takes the side down with its ports, and the hub's pages
// are told whether the bridge stops or restarts.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/run.h"
#include "app/supervisor.h"
#include "app/testing/app.h"
#include "base/json_writer.h"
#include "control/client.h"
#include "fakes/escpos/fake_printer.h"
#include "http/testing/http.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "token/token.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using quarnel::testing::Eventually;
using testing::AppTest;

// The "lan" part of the status document.
json::object LanPart(Supervisor& s) {
  base::JsonWriter w;
  WriteStatus(w, s.CurrentStatus());
  const json::value doc = json::parse(w.Take());
  const json::value* lan = doc.as_object().if_contains("lan");
  return lan != nullptr ? lan->as_object() : json::object();
}

int PortOf(const json::object& lan, const char* key) {
  const std::string address(lan.at(key).as_string());
  return std::stoi(address.substr(address.rfind(':') + 1));
}

std::string Get(int port, const std::string& path) {
  http::test::RawClient client(port);
  client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nConnection: close\r\n\r\n");
  return client.ReadFor(5s);
}

// Reads until the text holds `part`, for at most 10 seconds; all that was read.
std::string ReadUntil(http::test::RawClient& client, std::string_view part) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got.find(part) == std::string::npos && !client.Closed() &&
         std::chrono::steady_clock::now() < until) {
    got += client.ReadFor(50ms);
  }
  return got;
}

// Sends one POST on the plain port.
void Post(http::test::RawClient& client, int port, const std::string& path, const std::string& body,
          const std::string& headers = "") {
  client.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
}

// The server's sync: this bridge without printers, and the pages' LAN key.
constexpr char kSyncWithoutPrinters[] =
    R"({"bridge":{"id":"bridge-1","name":"Front desk"},"printers":[],)"
    R"("pollSeconds":30,"lan":{"secret":"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=",)"
    R"("origins":["https://shop.example"],"grantSeconds":60}})";

// The server's sync: this bridge with printer p1 at the fake printer, and the pages' LAN key.
std::string SyncWithPrinter(const fakes::FakePrinter& printer) {
  return R"({"bridge":{"id":"bridge-1","name":"Front desk"},"pollSeconds":30,)"
         R"("printers":[{"id":"p1","transport":"tcp","address":")" +
         printer.Addr() +
         R"(","statusQuery":false}],)"
         R"("lan":{"secret":"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=",)"
         R"("origins":["https://shop.example"],"grantSeconds":60}})";
}

// A grant of that LAN key for a member of staff on the shop's channel.
std::string StaffGrant() {
  return token::Sign(base::Bytes(32, 'A'), [](base::JsonWriter& w) {
    w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("bridge-1");
    w.Key("sub").String("maria").Key("channels").BeginArray().String("shop").EndArray();
    w.Key("exp").Int(4102444800).EndObject();
  });
}

// A hub token for the grant, asked on the plain port; empty when it was not given.
std::string HubToken(int port, const std::string& grant) {
  http::test::RawClient asking(port);
  Post(asking, port, "/lan/v1/realtime-token", "", "Authorization: Bearer " + grant + "\r\n");
  const std::string answer = asking.ReadResponse();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  if (answer.find("HTTP/1.1 200") == std::string::npos) return "";
  return std::string(
      json::parse(answer.substr(answer.find("\r\n\r\n") + 4)).at("token").as_string());
}

bool Refused(int port) {
  try {
    http::test::RawClient client(port);
    return false;
  } catch (const std::runtime_error&) {
    return true;
  }
}

TEST_F(AppTest, APairedCoreServesThePagesUntilItIsSwitchedOff) {
  Pair();
  shop_->SetSync(kSyncWithoutPrinters);
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Supervisor& s = **started;

  // After the first sync the grant key is held; the root went into the test's trust folder.
  // The part is a snapshot of a start still under way, so every key read below is waited for.
  json::object lan;
  ASSERT_TRUE(Eventually([&] {
    lan = LanPart(s);
    for (const char* key : {"listening", "listeningHttps", "rootTrust", "console", "firewall"}) {
      if (!lan.contains(key)) return false;
    }
    return lan.contains("ready") && lan.at("ready").as_bool() &&
           lan.at("firewall").as_string().find("attempt failed") == json::string::npos;
  })) << json::serialize(lan);
  EXPECT_TRUE(lan.at("rootTrusted").as_bool()) << json::serialize(lan);
  EXPECT_EQ(lan.at("rootTrust").as_string(), "in this PC's trust store");
  EXPECT_EQ(lan.at("console").as_string(), "https://shop.example");
  EXPECT_EQ(lan.at("pages").as_int64(), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("trust")),
                          std::filesystem::directory_iterator()),
            1);
  const int plain = PortOf(lan, "listening");
  const int secure = PortOf(lan, "listeningHttps");
  // Both pages' ports are among the TCP ports let in (beside the siblings' port).
  const std::string rule(lan.at("firewall").as_string());
  const std::string tcp = rule.substr(0, rule.find(" and UDP"));
  for (int port : {plain, secure}) {
    EXPECT_NE(tcp.find(std::to_string(port)), std::string::npos) << rule;
  }
  EXPECT_NE(tcp.find("TCP "), std::string::npos) << rule;

  const std::string hello = Get(plain, "/lan/v1/hello?nonce=" + std::string(43, 'A'));
  EXPECT_NE(hello.find("HTTP/1.1 200"), std::string::npos) << hello;
  EXPECT_NE(hello.find("\"bridgeId\":\"bridge-1\""), std::string::npos) << hello;

  // Off: no pages' part, and both ports are closed.
  ASSERT_TRUE(s.SetEnabled(ctx_, false).Ok());
  EXPECT_TRUE(LanPart(s).empty());
  EXPECT_TRUE(Refused(plain));
  EXPECT_TRUE(Refused(secure));

  // On again: a new side listens, and its first line about the listeners comes again.
  ASSERT_TRUE(s.SetEnabled(ctx_, true).Ok());
  EXPECT_TRUE(LanPart(s).contains("listening"));
  EXPECT_EQ(lines_->Count("the bridge is listening for the shop's pages, encrypted"), 2);
  EXPECT_TRUE(s.Close().Ok());
}

// The printer-state watch tells a connected page each state of a printer once, in order, the
// last one the state the printer manager holds.
TEST_F(AppTest, ThePagesHearOfAPrintersStatesThroughTheHub) {
  Pair();
  fakes::FakePrinter printer;
  shop_->SetSync(SyncWithPrinter(printer));
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Supervisor& s = **started;
  ASSERT_TRUE(Eventually([&] {
    const app::Status doc = s.CurrentStatus();
    if (!doc.printers.contains("p1")) return false;
    base::JsonWriter w;
    doc.printers.at("p1")(w);
    return w.Take().find("\"reach\":\"reachable\"") != std::string::npos &&
           LanPart(s).at("ready").as_bool();
  }));
  const int port = PortOf(LanPart(s), "listening");

  // A hub token for a member of staff, under a grant of the server's LAN key.
  const std::string grant = StaffGrant();
  const std::string hub_token = HubToken(port, grant);
  ASSERT_FALSE(hub_token.empty());

  // Connect once to learn the channel's epoch, then again from its start: the history holds
  // every publication so far.
  auto connect = [&](const std::string& subs) {
    http::test::RawClient stream(port);
    Post(stream, port, "/lan/v1/connection/http_stream",
         R"({"id":1,"connect":{"token":")" + hub_token + "\"" + subs + "}}");
    const std::string got = ReadUntil(stream, "]}}}}");
    const std::size_t line = got.find("{\"id\":1");
    EXPECT_NE(line, std::string::npos) << got;
    return json::parse(got.substr(line, got.find('\n', line) - line))
        .at("connect")
        .at("subs")
        .at("shop")
        .as_object();
  };
  const std::string epoch(connect("").at("epoch").as_string());
  const json::object shop = connect(R"(,"subs":{"shop":{"epoch":")" + epoch + R"(","offset":0}})");
  ASSERT_TRUE(shop.at("recovered").as_bool()) << json::serialize(shop);

  std::vector<std::string> states;
  for (const json::value& pub : shop.at("publications").as_array()) {
    const json::object& event = pub.at("data").as_object();
    if (event.at("type").as_string() != "printer.status") continue;
    const json::object& data = event.at("data").as_object();
    EXPECT_EQ(data.at("printerId").as_string(), "p1");
    states.push_back(std::string(data.at("reach").as_string()) + " " +
                     std::string(data.at("paper").as_string()) + " " +
                     std::string(data.at("cover").as_string()));
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "reachable unknown unknown");
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]);
  EXPECT_TRUE(s.Close().Ok());
}

// While the bridge stops, the printers stop before the pages' ports close, and a hub
// connection holds the ports open a little longer: a page that reads the status meanwhile is
// told that the bridge stops, never that it has no printers.
TEST_F(AppTest, AStoppingBridgeAnswersThePagesThatItStopsNotThatItHasNoPrinters) {
  Pair();
  fakes::FakePrinter printer;
  shop_->SetSync(SyncWithPrinter(printer));
  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Pages());
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Supervisor& s = **started;
  ASSERT_TRUE(Eventually([&] {
    const json::object lan = LanPart(s);
    return s.CurrentStatus().printers.contains("p1") && lan.contains("ready") &&
           lan.at("ready").as_bool();
  }));
  const int port = PortOf(LanPart(s), "listening");
  const std::string grant = StaffGrant();
  const auto status = [&] {
    http::test::RawClient client(port);
    client.Send("GET /lan/v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nAuthorization: Bearer " + grant + "\r\nConnection: close\r\n\r\n");
    return client.ReadFor(5s);
  };
  ASSERT_NE(status().find("\"printers\":[{\"id\":\"p1\""), std::string::npos);

  // A page's hub connection, open through the stop.
  const std::string hub_token = HubToken(port, grant);
  ASSERT_FALSE(hub_token.empty());
  http::test::RawClient stream(port);
  Post(stream, port, "/lan/v1/connection/http_stream",
       R"({"id":1,"connect":{"token":")" + hub_token + "\"}}");
  ASSERT_NE(ReadUntil(stream, "\"connect\"").find("\"connect\""), std::string::npos);

  // A page asks again and again while the bridge is switched off, until the port is closed.
  std::vector<std::string> answers;
  std::jthread page([&] {
    for (;;) {
      try {
        answers.push_back(status());
      } catch (const std::runtime_error&) {
        return;
      }
    }
  });
  ASSERT_TRUE(s.SetEnabled(ctx_, false).Ok());
  page.join();

  // How many of them fall into the stop depends on the machine's load: each one that did says
  // so, and none shows the printers gone.
  for (const std::string& a : answers) {
    if (a.empty()) continue;  // closed before it answered
    if (a.starts_with("HTTP/1.1 503")) {
      EXPECT_NE(a.find(R"({"error":"bridge_stopping",)"), std::string::npos) << a;
      continue;
    }
    EXPECT_NE(a.find("\"printers\":[{\"id\":\"p1\""), std::string::npos) << a;
  }
  EXPECT_TRUE(s.Close().Ok());
}

// A page's hub connection over HTTP streaming on the plain port, connected.
std::unique_ptr<http::test::RawClient> HubStream(int port) {
  const std::string hub_token = HubToken(port, StaffGrant());
  auto stream = std::make_unique<http::test::RawClient>(port);
  Post(*stream, port, "/lan/v1/connection/http_stream",
       R"({"id":1,"connect":{"token":")" + hub_token + "\"}}");
  EXPECT_NE(ReadUntil(*stream, "\"connect\"").find("\"connect\""), std::string::npos);
  return stream;
}

// The shutdown tells a connected page whether the bridge restarts or stops: a restart through the
// control channel, a switch-off through it, and the end of the bridge's signal.
TEST_F(AppTest, TheHubsShutdownSaysWhetherTheBridgeRestartsOrStops) {
  Pair();
  shop_->SetSync(kSyncWithoutPrinters);
  const std::string control = "127.0.0.1:" + std::to_string(quarnel::testing::FreePort());
  ControlChannel channel(control, Log());
  const control::Client client = control::NewClient(control);
  const base::Context ctx = ctx_.WithCancel();
  base::Status result;
  const auto run = [&] {
    return std::thread([&] { result = app::Run(ctx, DataDir(), channel, Log(), Pages()); });
  };
  // The plain port once the pages' side is ready.
  const auto ready = [&] {
    int port = 0;
    EXPECT_TRUE(Eventually([&] {
      json::value doc;
      if (!client.Status(ctx_, control::DecodeJson(&doc)).Ok()) return false;
      const json::value* lan = doc.as_object().if_contains("lan");
      if (lan == nullptr || !lan->as_object().contains("listening")) return false;
      const json::value* is_ready = lan->as_object().if_contains("ready");
      if (is_ready == nullptr || !is_ready->as_bool()) return false;
      port = PortOf(lan->as_object(), "listening");
      return true;
    }));
    return port;
  };
  const std::string restarting =
      R"({"push":{"disconnect":{"code":3001,"reason":"shutdown: the bridge is restarting"}}})";
  const std::string stopping =
      R"({"push":{"disconnect":{"code":3001,"reason":"shutdown: the bridge is stopping"}}})";

  std::thread running = run();
  auto page = HubStream(ready());
  ASSERT_TRUE(client.Restart(ctx_).Ok());
  EXPECT_NE(ReadUntil(*page, restarting).find(restarting), std::string::npos);
  running.join();
  EXPECT_TRUE(base::Is(result.Err(), ErrRestartRequested)) << result.Text();

  running = run();
  page = HubStream(ready());
  ASSERT_TRUE(client.Disable(ctx_).Ok());
  EXPECT_NE(ReadUntil(*page, stopping).find(stopping), std::string::npos);
  ASSERT_TRUE(client.Enable(ctx_).Ok());

  page = HubStream(ready());
  ctx.Cancel();
  EXPECT_NE(ReadUntil(*page, stopping).find(stopping), std::string::npos);
  running.join();
  EXPECT_TRUE(result.Ok()) << result.Text();
}

}  // namespace
}  // namespace quarnel::app
