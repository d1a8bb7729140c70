// Three sibling bridges of one shop, each a `quarnel run` in a network namespace of its own on
// one shared network, paired with the fake shop, which lists each bridge's two siblings (their
// keys from their pairings, their addresses and printers) in its sync. The shop listens on the
// hub of that network; each bridge reaches it through a forwarder on its own loopback, dialling
// out from the bridge's namespace, so that cutting the route out of one namespace cuts that
// bridge's internet alone. Each bridge drives a fake network printer on its own host.
//
// Namespaces need root: without it the cases are skipped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/json_writer.h"
#include "e2e/loopback_forward.h"
#include "e2e/page.h"
#include "e2e/pages_fixture.h"
#include "e2e/road.h"
#include "fakes/escpos/fake_printer.h"
#include "fakes/shop/fake_shop.h"
#include "fakes/wall_clock/wall_clock_step.h"
#include "support/eventually.h"
#include "support/shop_network.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakePrinter;
using fakes::FakeShop;
using fakes::ShopRoute;
using quarnel::testing::Eventually;
using quarnel::testing::RunQuiet;
using quarnel::testing::ShopNetwork;

constexpr std::size_t kA = 0, kB = 1, kC = 2;
constexpr int kPeerPort = 47613;  // every bridge's default sibling port, each on its own host

struct Member {
  const char* id;
  const char* name;
  const char* printer;  // the id of the network printer it drives
  const char* series;   // of its offline receipts
};
constexpr std::array<Member, 3> kMembers = {{
    {"bridge-a", "Front desk", "front", "A"},
    {"bridge-b", "Bar", "bar", "B"},
    {"bridge-c", "Kitchen", "kitchen", "C"},
}};

// The program `ip`, which runs each bridge's commands on its host.
std::string ipProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "ip";
}

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// How often `text` stands in what a printer got.
int timesIn(const FakePrinter::Bytes& got, std::string_view text) {
  const std::string all(got.begin(), got.end());
  int n = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}
bool holdsText(const FakePrinter::Bytes& got, std::string_view text) {
  return timesIn(got, text) > 0;
}

// The idempotency keys of an intents request's body, in order.
std::vector<std::string> keysOf(const std::string& body) {
  std::vector<std::string> keys;
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("intents")) return keys;
  for (const boost::json::value& intent : v.as_object().at("intents").as_array()) {
    keys.push_back(At(intent, "idempotencyKey"));
  }
  return keys;
}

// The entry of a JSON list of objects whose member "id" is `id`; null when none.
boost::json::value entryWithId(const boost::json::value& list, const std::string& id) {
  if (!list.is_array()) return nullptr;
  for (const boost::json::value& e : list.as_array()) {
    if (At(e, "id") == id) return e;
  }
  return nullptr;
}

boost::json::value parsed(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return ec ? boost::json::value() : v;
}

class SiblingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the sibling bridges run in network namespaces of their own, which need root";
    }
    if (RunQuiet("nft --version > /dev/null") != 0) {
      GTEST_SKIP() << "cutting one bridge's internet needs nft";
    }
    ASSERT_TRUE(net_.Make()) << net_.Failed();
    auto shop = net_.InHub([] { return FakeShop::Start(0, ShopNetwork::HubAddress()); });
    ASSERT_TRUE(shop.has_value() && shop->Ok());
    shop_ = std::move(**shop);
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      forwards_[i] = LoopbackForward::Start(net_.Host(i), ShopNetwork::HubAddress(), shop_->Port());
      ASSERT_NE(forwards_[i], nullptr);
      printers_[i] =
          *net_.In(i, [i] { return std::make_unique<FakePrinter>(ShopNetwork::Address(i)); });
      bridges_[i] = std::make_unique<Bridge>(
          std::vector<std::string>{ipProgram(), "netns", "exec", net_.Host(i)});
      shop_->SetBridge(bridgeMember(i));
      const Ran paired =
          bridges_[i]->Pair("http://127.0.0.1:" + std::to_string(forwards_[i]->Port()));
      ASSERT_EQ(paired.code, 0) << paired.err;
      auto key = PublicKeyOfPairing(shop_->Requests(ShopRoute::kPair).back().body);
      ASSERT_TRUE(key.Ok()) << key.Err().Text();
      keys_[i] = base::Base64Encode(*key, base::Base64::kStd);
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) shop_->SetSyncFor(kMembers[i].id, syncOf(i));
  }

  static std::string bridgeMember(std::size_t i) {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("id").String(kMembers[i].id);
    w.Key("name").String(kMembers[i].name);
    w.Key("storeId").String("store-1");
    w.EndObject();
    return w.Take();
  }

  // Bridge i's sync: its printer, its receipts' terms, and the two others as its siblings.
  std::string syncOf(std::size_t i) const {
    base::JsonWriter w;
    w.BeginArray();
    for (std::size_t j = 0; j < kMembers.size(); ++j) {
      if (j == i) continue;
      w.BeginObject();
      w.Key("id").String(kMembers[j].id);
      w.Key("name").String(kMembers[j].name);
      w.Key("role").String("till");
      w.Key("rank").Int(static_cast<std::int64_t>(j));
      w.Key("publicKey").String(keys_[j]);
      w.Key("addresses").BeginArray().String(ShopNetwork::Address(j)).EndArray();
      w.Key("printers").BeginArray().BeginObject();
      w.Key("id").String(kMembers[j].printer);
      w.Key("name").String(kMembers[j].printer);
      w.Key("transport").String("tcp");
      w.Key("address").String(printers_[j]->Addr());
      w.EndObject().EndArray();
      w.EndObject();
    }
    w.EndArray();
    return SyncAnswer({.printers = {{kMembers[i].printer, printers_[i]->Addr()}},
                       .poll_seconds = 5,
                       .lan = LanMember(kLanSecret, {kShopPage}),
                       .fiscal_offline = ReceiptTerms(
                           kMembers[i].series,
                           std::string("0f8e2a52-7c1b-4f3a-9d6e-5b4c3a2b1c0") + std::to_string(i)),
                       .bridge = bridgeMember(i),
                       .siblings = w.Take()});
  }

  // Starts bridge i with its siblings' port open (the other tests close it, since their
  // bridges share this PC's network), and `extra` in its environment, and waits until its pages'
  // side holds the LAN secret.
  void start(std::size_t i, const Env& extra = {}) {
    Env env = extra;
    env["QUARNEL_PEER_PORT"] = std::to_string(kPeerPort);
    runs_[i] = bridges_[i]->Run(env);
    ASSERT_TRUE(holds(i, [](const auto& s) { return At(s, "lan.ready") == "true"; }))
        << runs_[i]->Err();
  }

  // Starts all three, each with its `extra` in its environment, and waits until each is online
  // and hears both others.
  void startAll(const std::array<Env, 3>& extra = {}) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) ASSERT_NO_FATAL_FAILURE(start(i, extra[i]));
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      ASSERT_TRUE(holds(
          i, [&](const auto& s) { return At(s, "link") == "connected" && hearsOthers(s, i); }, 30s))
          << kMembers[i].id << ": " << bridges_[i]->Tell("status").out << runs_[i]->Err();
    }
  }

  // Whether the status document says that sibling j is heard.
  static bool heard(const boost::json::value& status, std::size_t j) {
    return At(entryWithId(parsed(At(status, "peers.siblings")), kMembers[j].id), "heard") == "true";
  }
  // Whether bridge i's status document says that both others are heard.
  static bool hearsOthers(const boost::json::value& status, std::size_t i) {
    for (std::size_t j = 0; j < kMembers.size(); ++j) {
      if (j != i && !heard(status, j)) return false;
    }
    return true;
  }

  // Bridge i's status document through `quarnel status`; null when there is none.
  boost::json::value status(std::size_t i) const { return bridges_[i]->StatusAt({}); }
  bool holds(std::size_t i, const std::function<bool(const boost::json::value&)>& what,
             std::chrono::milliseconds timeout = 20s) const {
    return Eventually([&] { return what(status(i)); }, timeout, 200ms);
  }
  // The names of the siblings bridge i stands in for, as its status lists them (JSON).
  std::string standingIn(std::size_t i) const { return At(status(i), "peers.standingIn"); }

  // A page on bridge i's host, on its plain port, with a grant naming it.
  Page page(std::size_t i) const {
    GrantFor grant;
    grant.bridge_id = kMembers[i].id;
    return Page({.base = "http://127.0.0.1:" + std::to_string(bridges_[i]->PagesPort()),
                 .ca_pem = "",
                 .grant = Grant(kLanSecret, grant),
                 .origin = kShopPage});
  }
  // `fn` on host i, where its page's connections are made.
  template <typename Fn>
  auto on(std::size_t i, Fn fn) const {
    return net_.In(i, fn).value();
  }

  // Rejects every connection of host i to the shop, established ones included, in host i's
  // namespace only: its internet is away while the network of the shop's PCs works.
  void cutInternet(std::size_t i) const {
    const std::string nft = "ip netns exec " + net_.Host(i) + " nft ";
    ASSERT_EQ(RunQuiet(nft + "add table ip qcut"), 0);
    ASSERT_EQ(RunQuiet(nft + "'add chain ip qcut out { type filter hook output priority 0; }'"), 0);
    ASSERT_EQ(RunQuiet(nft + "add rule ip qcut out ip daddr " + ShopNetwork::HubAddress() +
                       " tcp dport " + std::to_string(shop_->Port()) + " reject with tcp reset"),
              0);
  }

  // The keys of the intents requests that bridge i sent, each request's keys in order.
  std::vector<std::vector<std::string>> intentsFrom(std::size_t i) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : shop_->Requests(ShopRoute::kIntents)) {
      if (r.bridge == kMembers[i].id) out.push_back(keysOf(r.body));
    }
    return out;
  }
  int timesSent(std::size_t i, const std::string& key) const {
    int n = 0;
    for (const auto& keys : intentsFrom(i))
      n += static_cast<int>(std::count(keys.begin(), keys.end(), key));
    return n;
  }

  // Members in this order: the network goes last, the processes first.
  ShopNetwork net_{"sibs", 3};
  std::unique_ptr<FakeShop> shop_;
  std::array<std::unique_ptr<LoopbackForward>, 3> forwards_;
  std::array<std::unique_ptr<FakePrinter>, 3> printers_;
  std::array<std::unique_ptr<Bridge>, 3> bridges_;
  std::array<std::string, 3> keys_;  // each pairing's public key, standard Base64
  std::array<std::unique_ptr<Process>, 3> runs_;
};

constexpr char kOrder[] =
    R"({"idempotencyKey":"%s","kind":"order.place","payload":{"table":4,)"
    R"("items":[{"sku":"espresso","quantity":2}]},"deviceClock":"2026-12-16T04:00:00Z"})";

std::string order(const std::string& key) {
  std::string s = kOrder;
  s.replace(s.find("%s"), 2, key);
  return s;
}

std::string receipt(const std::string& key, const std::string& order_key) {
  return R"({"key":")" + key + R"(","orderKey":")" + order_key +
         R"(","lines":[{"title":"Espresso","quantity":2,)"
         R"("gross":480,"vatRate":2400,"kind":"goods"}],"payments":[{"method":"cash","amount":480}]})";
}

// A page's ticket on A for B's printer is handed to B, which prints it; A's spool shows it
// handed over.
TEST_F(SiblingsTest, ATicketForASiblingsPrinterIsPrintedByThatSibling) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  const Page a = page(kA);
  auto relayed = on(kA, [&] { return a.Print("t-relay", "bar", bytesOf("relayed ticket\n")); });
  ASSERT_TRUE(relayed.Ok()) << relayed.Err().Text();
  ASSERT_EQ(relayed->status, 200) << relayed->body;
  ASSERT_TRUE(
      Eventually([&] { return holdsText(printers_[kB]->AllReceived(), "relayed ticket"); }, 20s))
      << runs_[kA]->Err();
  ASSERT_TRUE(Eventually(
      [&] {
        return bridges_[kA]->Scalar("SELECT state FROM print_job WHERE key = 'local:t-relay'") ==
               "forwarded";
      },
      10s));
  EXPECT_EQ(bridges_[kA]->Scalar("SELECT forwarded_to FROM print_job WHERE key = 'local:t-relay'"),
            "bridge-b");
  auto told = on(kA, [&] { return a.PrintState("t-relay"); });
  ASSERT_TRUE(told.Ok());
  EXPECT_EQ(told->Text("detail"), "handed to the printer's own bridge, bridge-b") << told->body;
  EXPECT_EQ(timesIn(printers_[kB]->AllReceived(), "relayed ticket"), 1);
  EXPECT_FALSE(holdsText(printers_[kA]->AllReceived(), "relayed ticket"));
}

// One road through the three: B's internet cut and B's orders and receipt taken offline and
// copied to its siblings, A answering for the receipt; B stopped, stood in for, its copies
// replayed by both siblings and applied once; B continued and stood down for.
TEST_F(SiblingsTest, StandingInCopiesAndReceiptsAcrossThreeBridges) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  const Page a = page(kA);
  const Page b = page(kB);

  // B's internet goes; its pages go on recording there.
  ASSERT_NO_FATAL_FAILURE(cutInternet(kB));
  ASSERT_TRUE(holds(
      kB, [](const auto& s) { return At(s, "link") == "offline"; }, 40s))
      << runs_[kB]->Err();
  const std::size_t sent_before = shop_->Count(ShopRoute::kIntents);
  auto recorded = on(kB, [&] {
    return b.RecordIntents("[" + order("b-order-1") + "," + order("b-order-2") + "]");
  });
  ASSERT_TRUE(recorded.Ok()) << recorded.Err().Text();
  ASSERT_EQ(recorded->status, 200) << recorded->body;
  // A receipt follows an order the bridge holds: A has B's order once it pulled it.
  ASSERT_TRUE(Eventually(
      [&] {
        return bridges_[kA]->Scalar(
                   "SELECT count(*) FROM intent WHERE key = 'b-order-1' AND origin = ?",
                   {"bridge-b"}) == "1";
      },
      20s));
  auto issued = on(kB, [&] { return b.Receipt(receipt("rcpt-b1", "b-order-1")); });
  ASSERT_TRUE(issued.Ok()) << issued.Err().Text();
  ASSERT_EQ(issued->status, 200) << issued->body << runs_[kB]->Err();
  EXPECT_EQ(At(issued->Json(), "series"), "B");

  // A, asked for the same receipt at once, before its next pull from B, asks B and answers B's
  // receipt, numbering none of its own.
  auto answered = on(kA, [&] { return a.Receipt(receipt("rcpt-b1", "b-order-1")); });
  ASSERT_TRUE(answered.Ok()) << answered.Err().Text();
  ASSERT_EQ(answered->status, 200) << answered->body << runs_[kA]->Err();
  EXPECT_EQ(answered->body, issued->body);
  EXPECT_EQ(bridges_[kA]->Scalar("SELECT count(*) FROM receipt"), "0");

  // Both siblings copy B's three intents: the orders and the receipt's.
  const std::string b_keys = bridges_[kB]->Scalar(
      "SELECT group_concat(key, ' ') FROM (SELECT key FROM intent WHERE bridge_id = ? ORDER BY "
      "key)",
      {"bridge-b"});
  const auto copied = [&](std::size_t i) {
    return bridges_[i]->Scalar(
        "SELECT group_concat(key, ' ') FROM (SELECT key FROM intent WHERE origin = ? ORDER BY key)",
        {"bridge-b"});
  };
  ASSERT_TRUE(Eventually([&] { return copied(kA) == b_keys && copied(kC) == b_keys; }, 30s))
      << "B holds " << b_keys << "; A copied " << copied(kA) << "; C copied " << copied(kC);
  std::vector<std::string> keys;
  for (std::size_t at = 0; at < b_keys.size();) {
    const std::size_t space = std::min(b_keys.find(' ', at), b_keys.size());
    keys.push_back(b_keys.substr(at, space - at));
    at = space + 1;
  }
  ASSERT_EQ(keys.size(), 3u) << b_keys;
  EXPECT_EQ(shop_->Count(ShopRoute::kIntents), sent_before);  // nothing reached the shop yet

  // B falls silent: A stands in for it within about 20 s.
  const std::size_t beats_before = shop_->Count(ShopRoute::kHeartbeat);
  runs_[kB]->Signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return standingIn(kA) == R"(["Bar"])"; }, 40s, 200ms))
      << bridges_[kA]->Tell("status").out << runs_[kA]->Err();
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, 25s);

  // A prints B's tcp tickets itself.
  auto stood_in =
      on(kA, [&] { return a.Print("t-stood-in", "bar", bytesOf("stood in ticket\n")); });
  ASSERT_TRUE(stood_in.Ok()) << stood_in.Err().Text();
  ASSERT_TRUE(
      Eventually([&] { return holdsText(printers_[kB]->AllReceived(), "stood in ticket"); }, 20s))
      << runs_[kA]->Err();
  ASSERT_TRUE(Eventually([&] {
    auto state = on(kA, [&] { return a.PrintState("t-stood-in"); });
    return state.Ok() && state->Text("state") == "printed";
  }));
  EXPECT_EQ(
      bridges_[kA]->Scalar("SELECT forwarded_to FROM print_job WHERE key = 'local:t-stood-in'"),
      "");
  EXPECT_EQ(timesIn(printers_[kB]->AllReceived(), "stood in ticket"), 1);

  // A's heartbeat tells the shop that B cannot be reached.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto beats = shop_->Requests(ShopRoute::kHeartbeat);
        for (std::size_t n = beats_before; n < beats.size(); ++n) {
          const auto& r = beats[n];
          if (r.bridge != "bridge-a") continue;
          const auto peer = entryWithId(parsed(At(parsed(r.body), "peers")), "bridge-b");
          if (At(peer, "reachable") == "false") return true;
        }
        return false;
      },
      40s, 200ms));

  // The product lets a sibling's copies go to the server only once that sibling has been silent
  // for 130 s: this wait is its length, not a guess at timing. A and C may both replay them with
  // B's keys (the shop answers the later one "duplicate"), or the one whose round comes later
  // first learns from the other's feed that they are done. Either way both end with them settled
  // as the shop first took them.
  const auto settled = [&](std::size_t i, const char* own_or_copies) {
    return bridges_[i]->Scalar(std::string("SELECT count(*) FROM intent WHERE ") + own_or_copies +
                                   " AND state = 'done' AND outcome = 'applied'",
                               {"bridge-b"}) == "3";
  };
  ASSERT_TRUE(Eventually([&] { return settled(kA, "origin = ?") && settled(kC, "origin = ?"); },
                         200s, 500ms))
      << shop_->Requests(ShopRoute::kIntents).size() << " intents requests reached the shop\n"
      << "A: " << runs_[kA]->Err() << "C: " << runs_[kC]->Err();
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 125s);
  // The shop applies what a bridge sends once, whoever sends it: each key seen once more is
  // answered "duplicate", and no other key came.
  const auto appliedOnce = [&] {
    const auto ledger = shop_->Ledger();
    EXPECT_EQ(ledger.size(), keys.size());
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      ASSERT_EQ(ledger.count(key), 1u);
      EXPECT_EQ(ledger.at(key).outcome, "applied");
      EXPECT_EQ(ledger.at(key).seen, timesSent(kA, key) + timesSent(kB, key) + timesSent(kC, key));
      EXPECT_EQ(ledger.at(key).duplicates, ledger.at(key).seen - 1);
      EXPECT_LE(timesSent(kA, key), 1);
      EXPECT_LE(timesSent(kC, key), 1);
      EXPECT_GE(timesSent(kA, key) + timesSent(kC, key), 1);
    }
  };
  appliedOnce();
  for (const std::string& key : keys) EXPECT_EQ(timesSent(kB, key), 0) << key;

  // B is back, its internet too: about 10 s after it is heard again, A stands down; B sends its
  // own intents, which the shop has already: answered "duplicate", applied once.
  ASSERT_EQ(RunQuiet("ip netns exec " + net_.Host(kB) + " nft delete table ip qcut"), 0);
  runs_[kB]->Signal(SIGCONT);
  const auto continued = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return standingIn(kA) == "[]"; }, 40s, 200ms))
      << bridges_[kA]->Tell("status").out;
  const auto stood_down = std::chrono::steady_clock::now() - continued;
  EXPECT_GE(stood_down, 8s);
  EXPECT_LE(stood_down, 20s);
  ASSERT_TRUE(Eventually([&] { return settled(kB, "bridge_id = ? AND origin = ''"); }, 60s, 500ms))
      << runs_[kB]->Err();
  appliedOnce();
  for (const std::string& key : keys) EXPECT_EQ(timesSent(kB, key), 1) << key;
}

// A UDP socket on the hub that hears the network's broadcasts on the sibling port.
class Listener {
 public:
  explicit Listener(const ShopNetwork& net) {
    fd_ = net.InHub([] {
               const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
               sockaddr_in any{};
               any.sin_family = AF_INET;
               any.sin_port = htons(kPeerPort);
               if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
                 ::close(fd);
                 return -1;
               }
               return fd;
             })
              .value_or(-1);
    if (fd_ >= 0) {
      timeval wait{5, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  struct Datagram {
    std::string source;  // the sender's address
    std::string bytes;
  };
  // The next datagram sent from `source`; empty when none came within a few seconds.
  std::string From(const std::string& source) {
    for (int i = 0; i < 20; ++i) {
      const std::optional<Datagram> got = Next();
      if (!got) return "";
      if (got->source == source) return got->bytes;
    }
    return "";
  }
  // The next datagram from anyone; none when none came within 5 seconds.
  std::optional<Datagram> Next() {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n =
        ::recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    return Datagram{text, std::string(buffer, static_cast<std::size_t>(n))};
  }
  // Sends `datagram` to the sibling port of `ipv4`.
  bool SendTo(const std::string& datagram, const std::string& ipv4) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPeerPort);
    ::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr);
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(datagram.size());
  }

 private:
  int fd_ = -1;
};

// B restarted still knows how far A's announcements went: one captured before the restart and
// sent again after it does not make B hear A.
TEST_F(SiblingsTest, ARestartedBridgeRefusesAnAnnouncementCapturedBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(startAll());
  Listener hub(net_);
  ASSERT_TRUE(hub.Ok());
  const std::string captured = hub.From(ShopNetwork::Address(kA));
  ASSERT_FALSE(captured.empty());
  // B must have read the captured announcement (or a later one) before it stops, or it would
  // rightly take it for new after the restart: once B's time of hearing A moves on from what it
  // shows now, B has read an announcement that A sent after the one read before.
  const auto heard_at = [](const boost::json::value& s) {
    return At(entryWithId(parsed(At(s, "peers.siblings")), kMembers[kA].id), "lastHeardAt");
  };
  const std::string heard_before = heard_at(status(kB));
  ASSERT_TRUE(holds(kB, [&](const auto& s) { return heard_at(s) != heard_before; }))
      << bridges_[kB]->Tell("status").out;

  // A falls silent, so that nothing but the replay could make the new B hear it.
  runs_[kA]->Signal(SIGSTOP);
  runs_[kB]->Signal(SIGTERM);
  ASSERT_EQ(runs_[kB]->Wait(20s), 0) << runs_[kB]->Err();
  ASSERT_NO_FATAL_FAILURE(start(kB));
  ASSERT_TRUE(holds(kB, [](const auto& s) {
    return At(s, "peers.listening") == "47613" &&
           !entryWithId(parsed(At(s, "peers.siblings")), kMembers[kA].id).is_null();
  })) << bridges_[kB]->Tell("status").out;
  ASSERT_TRUE(hub.SendTo(captured, ShopNetwork::Address(kB)));

  // A continues: B hears it from its own address, by its new announcements.
  runs_[kA]->Signal(SIGCONT);
  ASSERT_TRUE(holds(
      kB, [](const auto& s) { return heard(s, kA); }, 30s))
      << bridges_[kB]->Tell("status").out << runs_[kB]->Err();
  // Taken, the replay would have made A heard at once, from the hub's address. The line comes
  // just after the status shows A heard.
  EXPECT_TRUE(runs_[kB]->WaitForErr("msg=\"a sibling is heard\" sibling=\"Front desk\""))
      << runs_[kB]->Err();
  int heard_lines = 0;
  const std::string err = runs_[kB]->Err();
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    if (line.find("a sibling is heard") != std::string::npos &&
        line.find("Front desk") != std::string::npos) {
      ++heard_lines;
      EXPECT_EQ(line.find(ShopNetwork::HubAddress()), std::string::npos) << line;
    }
    at = end + 1;
  }
  EXPECT_GE(heard_lines, 1) << err;
}

// The lines of a sibling taken for silent, and of this bridge's own stop (src/peers/tick.cpp,
// own_stops.cpp).
constexpr std::array<const char*, 2> kSilenceLines = {"a sibling is silent",
                                                      "standing in for a silent sibling"};
constexpr char kOwnStopLine[] = "this bridge did not run for a while";

// B's wall clock stepped while the three run (tests/fakes/wall_clock), back two minutes and then
// forward an hour. Two minutes are within the announcements' clock check of 5 minutes: none of
// the three takes another for silent, nor B itself for stopped. An hour is not: the others
// rightly refuse B's announcements, and B theirs, as of a clock apart, and they call each other
// instead; B still takes neither sibling for silent, nor itself for stopped.
TEST_F(SiblingsTest, AStepOfOneBridgesWallClockMakesNoSiblingSilent) {
  fakes::SteppedWallClock clock;
  std::array<Env, 3> extra;
  extra[kB] = clock.Environment();
  ASSERT_NO_FATAL_FAILURE(startAll(extra));
  Listener hub(net_);
  ASSERT_TRUE(hub.Ok());

  // After each step the three are watched for two silence windows, in which one not heard for
  // 10 s would be taken for silent; B announces itself every 2 s all along, as the hub hears.
  const auto watchAfterStep = [&](std::chrono::nanoseconds by) {
    std::array<std::size_t, 3> logged{};
    for (std::size_t i = 0; i < kMembers.size(); ++i) logged[i] = runs_[i]->Err().size();
    clock.Step(by);
    const auto stepped = std::chrono::steady_clock::now();
    auto last = stepped;  // B's last announcement, or the step
    std::chrono::steady_clock::duration longest{0};
    while (std::chrono::steady_clock::now() - stepped < 2 * 10s) {
      const std::optional<Listener::Datagram> got = hub.Next();
      const auto at = std::chrono::steady_clock::now();
      longest = std::max(longest, at - last);
      if (got && got->source == ShopNetwork::Address(kB)) last = at;
    }
    EXPECT_LT(longest, 10s)
        << "B announced nothing for "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
        << " ms after the step\n"
        << runs_[kB]->Err();
    std::array<std::string, 3> since;
    for (std::size_t i = 0; i < kMembers.size(); ++i) since[i] = runs_[i]->Err().substr(logged[i]);
    return since;
  };
  const auto hearsBoth = [&](std::size_t i) {
    return holds(i, [&](const auto& s) { return hearsOthers(s, i); });
  };

  const std::array<std::string, 3> back = watchAfterStep(-2min);
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    SCOPED_TRACE(kMembers[i].id);
    for (const char* line : kSilenceLines) EXPECT_FALSE(Has(back[i], line)) << back[i];
    EXPECT_TRUE(hearsBoth(i)) << bridges_[i]->Tell("status").out;
  }
  EXPECT_FALSE(Has(back[kB], kOwnStopLine)) << back[kB];

  const auto stepped_to = clock.Now() + 1h;  // B's clock once the step below is made
  const std::array<std::string, 3> forward = watchAfterStep(1h);
  // B ran on the stepped clock: what it logged since (that it ignores its siblings'
  // announcements) carries B's time after both steps.
  const std::string last = LastLineWith(forward[kB], "time=");
  EXPECT_TRUE(clock.LoggedSince(last, stepped_to))
      << "B's last line since the step is not of its clock:\n"
      << (last.empty() ? "(it logged none)" : last);
  for (const char* line : kSilenceLines) EXPECT_FALSE(Has(forward[kB], line)) << forward[kB];
  EXPECT_FALSE(Has(forward[kB], kOwnStopLine)) << forward[kB];
  EXPECT_TRUE(hearsBoth(kB)) << bridges_[kB]->Tell("status").out;
}

}  // namespace
}  // namespace quarnel::e2e
