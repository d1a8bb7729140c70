// The sibling node as a paired bridge's core runs it: its port as QUARNEL_PEER_PORT gives it,
// with the firewall rule and the status that follow, and the siblings the server lists as the
// status document, the pages' API and the heartbeat show them once this bridge stands in.
#include "pages/peers_wiring.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "app/supervisor.h"
#include "app/testing/app.h"
#include "base/base64.h"
#include "base/json_writer.h"
#include "fakes/escpos/fake_printer.h"
#include "http/testing/http.h"
#include "store/testing/store.h"
#include "printers/store_roles.h"
#include "support/env_scope.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "token/token.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using quarnel::testing::Eventually;
using testing::AppTest;
using pages::firewallState;
using pages::LanPeers;
using pages::lanPeers;
using pages::lanPeersOf;
using pages::listenPeers;
using pages::ownPrinters;
using pages::PagesPlatform;

constexpr char kLanSecret[] = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";  // 32 times "A"

// The whole status document as JSON.
json::object Document(Supervisor& s) {
  base::JsonWriter w;
  WriteStatus(w, s.CurrentStatus());
  return json::parse(w.Take()).as_object();
}

json::object PeersPart(Supervisor& s) {
  const json::object doc = Document(s);
  const json::value* peers = doc.if_contains("peers");
  return peers != nullptr ? peers->as_object() : json::object();
}

// What the firewall was asked to let in, the last time.
struct Rule {
  std::mutex mu;
  int calls = 0;
  firewall::Ports tcp, udp;
};

class PeersWiringTest : public AppTest {
 protected:
  // The test's pages' platform with the real sibling port of QUARNEL_PEER_PORT, a firewall
  // that notes its ports, and the node on the test's clock.
  PagesPlatform Platform() {
    PagesPlatform p = Pages();
    p.listen_peers = listenPeers;
    p.open_firewall = [rule = rule_](const base::Context& ctx, const firewall::Ports& tcp,
                                     const firewall::Ports& udp) {
      {
        std::lock_guard lock(rule->mu);
        ++rule->calls;
        rule->tcp = tcp;
        rule->udp = udp;
      }
      firewall::NotManaged wall;
      return firewallState(wall, ctx, tcp, udp);
    };
    p.peer_node.now = [skew = skew_] { return base::WallClock::now() + skew->load(); };
    return p;
  }

  std::unique_ptr<Supervisor> Start() {
    auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, Platform());
    EXPECT_TRUE(started.Ok()) << started.Err().Text();
    return started.Ok() ? std::move(started).Value() : nullptr;
  }

  // The ports of the firewall's first rule of this start.
  Rule& FirewallAsked() {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lock(rule_->mu);
      return rule_->calls > 0;
    }));
    return *rule_;
  }

  std::shared_ptr<Rule> rule_ = std::make_shared<Rule>();
  std::shared_ptr<std::atomic<base::Duration>> skew_ =
      std::make_shared<std::atomic<base::Duration>>(base::Duration(0));
};

TEST_F(PeersWiringTest, ThePeerPortSettingDecidesThePortTheStatusAndTheFirewall) {
  Pair();
  // Taken on every address, as another program might hold it.
  const int taken = quarnel::testing::FreePort();
  auto holder = http::Listener::Listen("0.0.0.0:" + std::to_string(taken));
  ASSERT_TRUE(holder.Ok()) << holder.Err().Text();
  const int free = quarnel::testing::FreePort();

  struct Case {
    std::string name;
    std::string value;
    std::string reason;  // the whole reason, or its start for a port that cannot be opened
    bool prefix = false;
    int listening = 0;
  };
  const Case cases[] = {
      {"off in any case", " Off ", "switched off with QUARNEL_PEER_PORT=off"},
      {"zero", "0", "QUARNEL_PEER_PORT is \"0\", which is neither a port nor \"off\""},
      {"taken", std::to_string(taken),
       "port " + std::to_string(taken) + " could not be opened: ", true},
      {"free", std::to_string(free), "", false, free},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_ = std::make_shared<testing::LogLines>();
    rule_ = std::make_shared<Rule>();
    quarnel::testing::EnvScope port("QUARNEL_PEER_PORT", c.value.c_str());
    std::unique_ptr<Supervisor> s = Start();
    ASSERT_NE(s, nullptr);

    const json::object peers = PeersPart(*s);
    ASSERT_FALSE(peers.empty()) << json::serialize(Document(*s));
    EXPECT_TRUE(peers.at("siblings").as_array().empty());
    EXPECT_TRUE(peers.at("standingIn").as_array().empty());
    EXPECT_FALSE(peers.contains("printers"));
    const int not_listening =
        lines_->Count("the bridge is not listening for the shop's other bridges");
    const int listening =
        lines_->Count("the bridge is listening for the shop's other bridges");

    Rule& rule = FirewallAsked();
    std::lock_guard lock(rule.mu);
    if (c.listening == 0) {
      EXPECT_FALSE(peers.contains("listening")) << json::serialize(peers);
      const std::string reason(peers.at("notListening").as_string());
      if (c.prefix) {
        EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
        EXPECT_GT(reason.size(), c.reason.size()) << reason;
      } else {
        EXPECT_EQ(reason, c.reason);
      }
      EXPECT_EQ(not_listening, 1) << lines_->All();
      EXPECT_EQ(lines_->Count({"level=WARN", "the bridge is not listening for the shop's other"}),
                1);
      EXPECT_EQ(listening, 0u);
      // Only the pages' two ports.
      EXPECT_EQ(rule.tcp.size(), 2u);
      for (int p : rule.tcp) EXPECT_NE(p, taken);
      EXPECT_TRUE(rule.udp.empty());
    } else {
      EXPECT_EQ(peers.at("listening").as_int64(), c.listening);
      EXPECT_FALSE(peers.contains("notListening"));
      EXPECT_EQ(lines_->Count({"level=INFO", "the bridge is listening for the shop's other",
                               "port=" + std::to_string(c.listening)}),
                1)
          << lines_->All();
      EXPECT_EQ(not_listening, 0u);
      ASSERT_EQ(rule.tcp.size(), 3u);
      EXPECT_EQ(rule.tcp.back(), c.listening);
      EXPECT_EQ(rule.udp, firewall::Ports{c.listening});
    }
    EXPECT_TRUE(s->Close().Ok());
  }
}

// The pairing key's public half in standard Base64, for a sibling the server lists.
std::string NewPublicKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  base::Bytes raw(32);
  std::size_t n = raw.size();
  EVP_PKEY_get_raw_public_key(key, raw.data(), &n);
  EVP_PKEY_free(key);
  return base::Base64Encode(raw, base::Base64::kStd);
}

// One call of a member of staff to the pages' API, under a grant that may write; the answer.
std::string AskPages(int port, const std::string& method, const std::string& path,
                     const std::string& body = "") {
  const std::string grant = token::Sign(base::Bytes(32, 'A'), [](base::JsonWriter& w) {
    w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("bridge-1");
    w.Key("sub").String("maria").Key("channels").BeginArray().String("shop").EndArray();
    w.Key("write").Bool(true).Key("exp").Int(4102444800).EndObject();
  });
  http::test::RawClient client(port);
  client.Send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nAuthorization: Bearer " + grant +
              "\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  return client.ReadFor(5s);
}

// GET /lan/v1/status; the answer's body.
json::object PagesStatus(int port) {
  const std::string answer = AskPages(port, "GET", "/lan/v1/status");
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  const std::size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  return json::parse(answer.substr(body + 4)).as_object();
}

// A listed sibling that is never heard: first known and not stood in for, then, once silent
// for 10 seconds on the node's clock, stood in for, with its network printer driven here.
TEST_F(PeersWiringTest, ASilentSiblingIsStoodInForAndItsPrinterIsShownAsBorrowed) {
  Pair();
  fakes::FakePrinter own, theirs;
  // No addresses for the sibling, and the test's node announces to no broadcast address: the
  // node sends nothing at all.
  shop_->SetSync(R"({"bridge":{"id":"bridge-1","name":"Front desk"},"pollSeconds":30,)"
                 R"("printers":[{"id":"p1","transport":"tcp","address":")" +
                 own.Addr() + R"(","statusQuery":false}],)"
                 R"("siblings":[{"id":"b-2","name":"Till","role":"kitchen","publicKey":")" +
                 NewPublicKey() +
                 R"(","printers":[{"id":"p-b","name":"Bar","transport":"tcp","address":")" +
                 theirs.Addr() +
                 R"("},{"id":"p-s","name":"Slip","transport":"serial"}]}],)"
                 R"("lan":{"secret":")" +
                 kLanSecret + R"(","origins":["https://shop.example"],"grantSeconds":60}})");
  quarnel::testing::EnvScope port("QUARNEL_PEER_PORT", "off");
  std::unique_ptr<Supervisor> s = Start();
  ASSERT_NE(s, nullptr);

  json::object peers;
  ASSERT_TRUE(Eventually([&] {
    peers = PeersPart(*s);
    return !peers.empty() && peers.at("siblings").as_array().size() == 1 &&
           Document(*s).at("lan").at("ready").as_bool();
  })) << json::serialize(peers);
  const json::object& till = peers.at("siblings").as_array()[0].as_object();
  EXPECT_EQ(till.at("id").as_string(), "b-2");
  EXPECT_EQ(till.at("name").as_string(), "Till");
  EXPECT_EQ(till.at("role").as_string(), "kitchen");
  EXPECT_FALSE(till.contains("rank"));
  EXPECT_FALSE(till.at("heard").as_bool());
  EXPECT_FALSE(till.at("standingIn").as_bool());
  EXPECT_TRUE(peers.at("standingIn").as_array().empty());

  const std::string listening(Document(*s).at("lan").at("listening").as_string());
  const int pages_port = std::stoi(listening.substr(listening.rfind(':') + 1));
  json::object pages = PagesStatus(pages_port);
  EXPECT_EQ(json::serialize(pages.at("peers")),
            R"([{"id":"b-2","name":"Till","heard":false,"lastHeardAt":null}])");
  EXPECT_TRUE(pages.at("standingInFor").as_array().empty());

  // Silent for longer than 10 seconds on the node's clock. A jump of that clock between two of
  // the node's ticks is also what a stop of the bridge's own looks like, after which it listens
  // for 10 seconds more before it takes the sibling for silent.
  const std::size_t beats = shop_->Count(fakes::ShopRoute::kHeartbeat);
  skew_->store(11s);
  ASSERT_TRUE(Eventually(
      [&] {
        peers = PeersPart(*s);
        return peers.at("standingIn").as_array().size() == 1 && peers.contains("printers");
      },
      25s))
      << json::serialize(peers);
  EXPECT_EQ(json::serialize(peers.at("standingIn")), R"(["Till"])");
  EXPECT_TRUE(peers.at("siblings").as_array()[0].at("standingIn").as_bool());
  // Only its network printer is borrowed, and under the siblings' part alone.
  EXPECT_EQ(peers.at("printers").as_object().size(), 1u) << json::serialize(peers);
  EXPECT_TRUE(peers.at("printers").as_object().contains("p-b")) << json::serialize(peers);
  const json::object doc = Document(*s);
  EXPECT_TRUE(doc.at("printers").as_object().contains("p1")) << json::serialize(doc);
  EXPECT_FALSE(doc.at("printers").as_object().contains("p-b")) << json::serialize(doc);

  pages = PagesStatus(pages_port);
  EXPECT_EQ(json::serialize(pages.at("standingInFor")), R"(["b-2"])");
  EXPECT_TRUE(pages.at("peers").as_array()[0].at("lastHeardAt").is_null());

  // A page's ticket for the sibling's network printer prints here while this bridge stands in.
  const std::string ticket = "ticket for the bar\n";
  const std::string printed =
      AskPages(pages_port, "POST", "/lan/v1/print",
               R"({"key":"page-ticket-1","printerId":"p-b","bytesBase64":")" +
                   base::Base64Encode(ticket, base::Base64::kStd) + R"("})");
  EXPECT_NE(printed.find("HTTP/1.1 20"), std::string::npos) << printed;
  EXPECT_TRUE(theirs.WaitReceived(ticket.size(), 10s));
  const auto got = theirs.AllReceived();
  EXPECT_NE(std::string(got.begin(), got.end()).find(ticket), std::string::npos);

  // One for its serial printer waits for the sibling, and as a sibling's printer it is not
  // stranded.
  const std::string waiting =
      AskPages(pages_port, "POST", "/lan/v1/print",
               R"({"key":"page-ticket-2","printerId":"p-s","bytesBase64":")" +
                   base::Base64Encode(ticket, base::Base64::kStd) + R"("})");
  EXPECT_NE(waiting.find("HTTP/1.1 20"), std::string::npos) << waiting;
  const json::object offline = Document(*s).at("offline").as_object();
  EXPECT_EQ(offline.at("ticketsWaiting").as_int64(), 1) << json::serialize(offline);
  EXPECT_EQ(offline.at("strandedTickets").as_int64(), 0) << json::serialize(offline);

  // Standing in asks for an early heartbeat, which reports the sibling as not heard.
  std::string beat;
  ASSERT_TRUE(Eventually([&] {
    const auto sent = shop_->Requests(fakes::ShopRoute::kHeartbeat);
    if (sent.size() <= beats) return false;
    beat = sent.back().body;
    return beat.find(R"("peers":[{"id":"b-2","reachable":false}])") != std::string::npos;
  })) << beat;
  EXPECT_TRUE(s->Close().Ok());
}

TEST(LanPeersTest, EachReportedSiblingInOrderWithTheIdsStoodInFor) {
  const base::WallTime at =
      base::WallTime(std::chrono::seconds(1777887000)) + std::chrono::milliseconds(250);
  auto entry = [](std::string id, bool heard, base::WallTime last, bool standing) {
    peers::Heard h;
    h.id = id;
    h.name = "bridge " + id;
    h.heard = heard;
    h.last_heard = last;
    h.standing_in = standing;
    return h;
  };
  const LanPeers got = lanPeersOf({entry("a", true, at, false), entry("b", false, base::kZeroTime, true),
                                   entry("c", false, at, true)});
  ASSERT_EQ(got.peers.size(), 3u);
  EXPECT_EQ(got.peers[0].id, "a");
  EXPECT_EQ(got.peers[0].name, "bridge a");
  EXPECT_TRUE(got.peers[0].heard);
  // UTC, whole seconds.
  EXPECT_EQ(got.peers[0].last_heard_at, "2026-05-04T09:30:00Z");
  EXPECT_EQ(got.peers[1].id, "b");
  EXPECT_FALSE(got.peers[1].last_heard_at.has_value());
  EXPECT_EQ(got.peers[2].last_heard_at, "2026-05-04T09:30:00Z");
  EXPECT_EQ(got.standing_in_for, (std::vector<std::string>{"b", "c"}));

  const LanPeers none = lanPeers(nullptr);
  EXPECT_TRUE(none.peers.empty());
  EXPECT_TRUE(none.standing_in_for.empty());
}

TEST(OwnPrintersTest, AManagerWithoutAPrinterListHasNone) {
  quarnel::testing::TempDir dir("own-printers");
  std::shared_ptr<store::Store> st = store::testing::OpenStore(dir.File("bridge.db"));
  ASSERT_NE(st, nullptr);
  printers::Manager manager(std::make_shared<printers::StoreRoles>(st), base::Logger::Discard());
  EXPECT_TRUE(ownPrinters(manager).empty());
  manager.Stop();
  (void)st->Close();
}

}  // namespace
}  // namespace quarnel::app
