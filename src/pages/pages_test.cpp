// The pages' side over a real store, a real hub and real listeners on loopback, with the
// machine's trust store and firewall played by recording stand-ins.
#include "pages/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "fiscal/store_roles.h"
#include "http/port_setting.h"
#include "http/testing/http.h"
#include "lan/listeners.h"
#include "lan/store_roles.h"
#include "crypto/handles.h"
#include "crypto/x509.h"
#include "netif/netif.h"
#include "pages/peers_wiring.h"
#include "pages/testing/pages.h"
#include "printers/store_roles.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/ed25519.h"
#include "support/env_scope.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "uplink/manager_printers.h"
#include "uplink/store_roles.h"
#include "uplink/testing/uplink.h"

namespace quarnel::pages {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Port 0 lets the system choose a free port, so tests do not collide with each other or with a
// running bridge. A failure becomes the reason text, which the status then shows.
Opened OnLoopback() {
  Opened o;
  base::Result<http::Listener> l = http::Listener::Listen("127.0.0.1:0");
  if (l.Ok()) {
    o.listener = std::move(l).Value();
  } else {
    o.reason = l.Err().Text();
  }
  return o;
}

// This PC's trust store and firewall as the tests play them: every call noted, answers set by
// the test, and a call that can be held until the test lets it go.
class Machine {
 public:
  // Notes the call before it waits, so that a test can see an attempt that is still under way. The
  // wait gives `mu_` up, which lets the counters be read and `ReleaseTrust` be called meanwhile.
  TrustOutcome Trust(const base::Bytes& root) {
    std::unique_lock lock(mu_);
    ++trusts;
    roots.push_back(root);
    entered_ = true;
    changed_.notify_all();
    // Passes at once unless `HoldTrust` was called; the predicate is tested again after each
    // wakeup.
    changed_.wait(lock, [&] { return !hold_trust_; });
    if (trust_throws) throw std::runtime_error("the trust store fell over");
    return trust;
  }
  // The call is noted in a block of its own, so `mu_` is free again before the possibly long wait
  // below and `Firewalls` can be polled during it.
  FirewallOutcome Firewall(const base::Context& ctx, const firewall::Ports& tcp,
                           const firewall::Ports& udp) {
    {
      std::lock_guard lock(mu_);
      ++firewalls;
      tcp_ports = tcp;
      udp_ports = udp;
    }
    if (firewall_waits_for_stop) {
      // A private mutex and condition variable that nothing notifies, with a predicate that stays
      // false: the wait has no way to end except through `ctx`.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      ctx.Wait(lock, cv, [] { return false; });  // only the pages' stop ends it
      // Set after the wait has ended, so a test that finds it true after `Stop` knows that the
      // stop waited for this call.
      firewall_ended = true;
      return {.text = "the rule could not be made: cut short", .error = base::Error("cut short")};
    }
    return firewall;
  }
  // Call it before `Start`; later, the attempt may already be past the wait.
  void HoldTrust() {
    std::lock_guard lock(mu_);
    hold_trust_ = true;
  }
  // `entered_` is not reset, so after the first attempt this returns at once.
  void WaitTrustEntered() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void ReleaseTrust() {
    std::lock_guard lock(mu_);
    hold_trust_ = false;
    changed_.notify_all();
  }
  // The counters grow on the pages' task while the test reads them, so the reads take the same
  // lock.
  int Trusts() {
    std::lock_guard lock(mu_);
    return trusts;
  }
  int Firewalls() {
    std::lock_guard lock(mu_);
    return firewalls;
  }

  // The answers and switches are set before `Start`, since the attempt may read them as soon as
  // the side has started.
  TrustOutcome trust{.trusted = true, .text = "in this PC's trust store"};
  bool trust_throws = false;
  FirewallOutcome firewall{.text = "the rule is made"};
  bool firewall_waits_for_stop = false;
  std::atomic<bool> firewall_ended{false};
  // Written under `mu_`, but read directly by the tests; do that only after `Settled` or `Stop`,
  // when the task has finished writing.
  std::vector<base::Bytes> roots;
  firewall::Ports tcp_ports, udp_ports;
  int trusts = 0;
  int firewalls = 0;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_trust_ = false;
  bool entered_ = false;
};

// Builds one pages' side over real parts. `SetUp` makes what the side borrows, `Start` makes the
// side with its uplink, and `TearDown` takes them down in the opposite order. The server is played
// by calling `hooks_` directly, and this PC's trust store and firewall by `machine_`.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uplink::testing::UseTestMachineKey();
    store_ = store::testing::OpenStore(dir_.File("bridge.db"));
    ASSERT_NE(store_, nullptr);
    roles_ = std::make_unique<uplink::StoreRoles>(*store_);
    manager_ =
        std::make_unique<printers::Manager>(std::make_shared<printers::StoreRoles>(store_), Log());
    printers_ = std::make_unique<uplink::ManagerPrinters>(*manager_);
    fiscal_roles_ = std::make_unique<fiscal::StoreRoles>(*store_);
    keeper_ = std::make_unique<fiscal::Keeper>(*fiscal_roles_, store_->Settings(), "b-1", Log());
  }
  void TearDown() override {
    // The side goes first, because it holds plain pointers to the uplink, the node and the
    // manager. Leaving this to the members' destructors would end `node_` before `pages_`, as
    // `node_` is declared last.
    pages_.reset();
    link_.reset();
    node_.reset();
    manager_->Stop();
    (void)store_->Close();
  }

  // Reads `lines_` when called, so a test that replaces `lines_` before `Start` gets a fresh log
  // for the side, while the manager and the keeper made in `SetUp` go on writing to the first one.
  base::Logger Log() const { return quarnel::testing::LoggerTo(lines_); }

  // Loopback listeners, the real own authority and IPv6 twins, and the machine above.
  PagesPlatform Platform() {
    // Each test gets its own copy and may replace single members before handing it to `Start`.
    PagesPlatform p;
    p.listen_plain = OnLoopback;
    p.listen_secure = OnLoopback;
    // The machine is reached through `this`, so an answer changed after this call but before the
    // attempt still counts.
    p.trust_root = [this](const base::Bytes& root) { return machine_.Trust(root); };
    p.open_firewall = [this](const base::Context& ctx, const firewall::Ports& tcp,
                             const firewall::Ports& udp) {
      return machine_.Firewall(ctx, tcp, udp);
    };
    p.new_authority =
        [this](const base::Context& ctx, store::Settings& settings, const std::string& name,
               std::function<std::vector<std::string>()> addresses, const base::Logger& log) {
          // Counted before the real authority is made, so the count stands for attempts, not
          // successes.
          ++authorities_;
          return startAuthority(ctx, settings, name, std::move(addresses), log);
        };
    p.listen_loopback6 = lan::ListenLoopback6;
    return p;
  }

  // Both steps of the start, with an uplink between them as the core makes it.
  Pages& Start(
      PagesPlatform platform,
      std::function<base::Result<std::unique_ptr<hub::Hub>>(hub::Hub::Options)> start_hub = {}) {
    // Every start gets a new pairing key; the bridge id stays the same and matches the one given
    // to the fiscal keeper.
    identity_ = {.origin = "http://127.0.0.1:9",
                 .bridge_id = "b-1",
                 .name = "Counter",
                 .device_token = "t",
                 .private_key = quarnel::testing::NewPairingKey()};
    // `node_` is null unless the test made a node first, and then the side has no siblings.
    pages_ = Pages::Begin({.identity = identity_,
                           .settings = &store_->Settings(),
                           .offline = std::make_shared<lan::StoreRoles>(*store_),
                           .data_dir = dir_.File("data"),
                           .control_port = 47610,
                           .manager = manager_.get(),
                           .node = node_.get(),
                           .receipts = keeper_.get(),
                           .log = Log(),
                           .platform = std::move(platform),
                           .start_hub = std::move(start_hub)});
    // `BindUplink` leaves the hooks alone when the hub did not start. Emptying them first keeps a
    // second `Start` in one test from handing the uplink the hooks of a side that is gone.
    hooks_ = {};
    pages_->BindUplink(hooks_);
    // The uplink keeps the hooks it is made with, so they must be filled by now; `Finish` in turn
    // needs the uplink.
    link_ = std::make_unique<uplink::Uplink>(*uplink::NewAPI(identity_.origin), *roles_, *printers_,
                                             Log(), identity_, uplink::UplinkOptions(), hooks_);
    pages_->Finish(*link_);
    return *pages_;
  }

  // The status part once the trust and firewall attempt has ended.
  LANStatus Settled() {
    // The firewall text is empty before the attempt and reads "the attempt failed" during it, so
    // any other text means that it ended. The firewall comes after the trust store, so the root's
    // part has ended too. Where no attempt is made at all, as without hub and node, this would run
    // into its time limit; use `Status` there.
    EXPECT_TRUE(Eventually([&] {
      const LANStatus s = pages_->Status();
      return s.firewall.find("the attempt failed") == std::string::npos && !s.firewall.empty();
    }));
    return pages_->Status();
  }

  static std::string Json(const LANStatus& s) {
    base::JsonWriter w;
    WriteLANStatus(w, s);
    return w.Take();
  }

  quarnel::testing::TempDir dir_{"pages-test"};
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<uplink::StoreRoles> roles_;
  std::unique_ptr<printers::Manager> manager_;
  std::unique_ptr<uplink::ManagerPrinters> printers_;
  std::unique_ptr<fiscal::StoreRoles> fiscal_roles_;
  std::unique_ptr<fiscal::Keeper> keeper_;
  // Declared before `pages_` and so destroyed after it, since the side's task calls into it.
  Machine machine_;
  std::atomic<int> authorities_{0};
  uplink::Identity identity_;
  // Kept after `Start`, so that a test can call the side as the uplink would.
  uplink::UplinkHooks hooks_;
  std::unique_ptr<uplink::Uplink> link_;
  std::unique_ptr<Pages> pages_;
  std::unique_ptr<peers::Node> node_;  // none unless a test makes one
};

// One GET over plain HTTP to 127.0.0.1 or [::1]; the whole answer.
std::string Get(const std::string& ip, int port, const std::string& path) {
  http::test::RawClient client(ip, port);
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  client.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
              "\r\nConnection: close\r\n\r\n");
  // The request asks for `Connection: close`, so the answer ends with the connection; 5 s is the
  // limit for a server that does not close.
  return client.ReadFor(5s);
}

TEST_F(PagesTest, AWholeStartServesBothPortsAndTellsThisPC) {
  Pages& pages = Start(Platform());
  // From here on the background attempt has ended, so the log and the machine's fields can be
  // compared as they stand.
  const LANStatus s = Settled();

  // The encrypted listener is announced before the plain one, each with its address.
  const std::string all = lines_->All();
  const auto encrypted = all.find("the bridge is listening for the shop's pages, encrypted");
  // The closing quote matters: without it the text would also match the encrypted listener's line,
  // which goes on with ", encrypted".
  const auto plain = all.find("msg=\"the bridge is listening for the shop's pages\"");
  ASSERT_NE(encrypted, std::string::npos) << all;
  ASSERT_NE(plain, std::string::npos) << all;
  EXPECT_LT(encrypted, plain);
  // `secret=false`, because nothing was kept from an earlier sync in this new store.
  EXPECT_EQ(lines_->Count({"the bridge is listening for the shop's pages\"",
                           "address=" + s.listening, "secret=false"}),
            1)
      << all;
  EXPECT_EQ(lines_->Count("level=WARN"), 0) << all;
  EXPECT_EQ(lines_->Count("level=ERROR"), 0) << all;
  // A first start makes the own authority, and says so.
  const std::vector<std::string> made =
      lines_->With("the bridge's own certificate authority is not the one of the last start");
  // Fatal when it fails, because the next check reads `made[0]`.
  ASSERT_EQ(made.size(), 1u) << all;
  EXPECT_THAT(made[0], ::testing::ContainsRegex(
                           "level=INFO .* what=.+ root=.+ until=20[0-9]{2}-[0-9]{2}-[0-9]{2}\n"))
      << made[0];

  // The root went to the trust store once, then the firewall for both ports.
  ASSERT_EQ(machine_.Trusts(), 1);
  EXPECT_FALSE(machine_.roots[0].empty());
  // The trust store must get the very bytes that the uplink is told, or pages would be pointed at
  // a root this PC does not hold.
  EXPECT_EQ(machine_.roots[0], hooks_.lan_root());
  const int http_port = std::stoi(s.listening.substr(s.listening.rfind(':') + 1));
  const int https_port = std::stoi(s.listening_https.substr(s.listening_https.rfind(':') + 1));
  // The plain port comes first, then the encrypted one; the comparison is one of order too.
  EXPECT_EQ(machine_.tcp_ports, (firewall::Ports{http_port, https_port}));
  // UDP is for the siblings only, and no node runs here.
  EXPECT_THAT(machine_.udp_ports, IsEmpty());
  EXPECT_EQ(hooks_.lan_ports().plain, http_port);
  EXPECT_EQ(hooks_.lan_ports().encrypted, https_port);

  // Compared as a whole, which fixes the order of the keys and shows that empty texts, such as
  // `console` and the two reasons for not listening, leave no key behind. `ready` is false while
  // there is no secret.
  EXPECT_EQ(Json(s), "{\"listening\":\"" + s.listening + "\",\"listeningHttps\":\"" +
                         s.listening_https +
                         "\",\"rootTrusted\":true,\"rootTrust\":\"in this PC's trust "
                         "store\",\"firewall\":\"the rule is made\",\"ready\":false,\"pages\":0}");

  // The front page hands out the root behind the guard on the plain port and on its [::1] twin.
  EXPECT_THAT(Get("127.0.0.1", http_port, "/ca.crt"), HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(Get("::1", http_port, "/ca.crt"), HasSubstr("HTTP/1.1 200"));
  // Answered although the bridge holds no secret yet: who it is can be asked before any sync.
  EXPECT_THAT(Get("127.0.0.1", http_port, "/lan/v1/hello?nonce=" + std::string(43, 'A')),
              HasSubstr("\"bridgeId\":\"b-1\""));
  pages.Stop();
}

// The server's settings kept from the last sync are used at once and become the ones a sync
// is compared with.
TEST_F(PagesTest, TheSettingsReadBackGrantAtOnce) {
  // Written to the store before `Start`, in the form `lanSettings` gives them, as if an earlier
  // run had kept them.
  uplink::LAN lan;
  lan.secret = std::string(44, 'A');
  // The first origin is usable once its blanks are trimmed, and "x" is not one a console can be
  // at; both stay in the kept list.
  lan.origins = {" https://shop.example/ ", "x"};
  ASSERT_TRUE(
      store_->Settings().SetSettings(base::Context::Background(), *uplink::lanSettings(lan)).Ok());
  Start(Platform());
  const LANStatus s = Settled();
  // No sync has happened in this run, so the grant can come only from the store.
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.console, "https://shop.example/");
  EXPECT_EQ(lines_->Count({"the bridge is listening for the shop's pages\"", "secret=true"}), 1)
      << lines_->All();
  // A sync that brings the same settings takes nothing: they are the ones held.
  const base::Context ctx = base::Context::Background();
  // Repeats the secret and both origins exactly as kept, blanks and "x" included, so nothing
  // differs and no line is logged.
  hooks_.lan_settings->Synced(
      ctx, R"({"secret":")" + lan.secret + R"(","origins":[" https://shop.example/ ","x"]})");
  EXPECT_EQ(lines_->Count("the server's settings for the shop's pages were taken"), 0)
      << lines_->All();

  // The next settings from the server replace them; an origin the console cannot use is
  // skipped.
  hooks_.lan_settings->Synced(ctx, R"({"secret":")" + std::string(44, 'B') +
                                       R"(","origins":["ftp://nope","http://other.example"]})");
  EXPECT_EQ(lines_->Count({"were taken", "secretReplaced=true"}), 1) << lines_->All();
  EXPECT_TRUE(pages_->Status().ready);
  EXPECT_EQ(pages_->Status().console, "http://other.example");
}

// The console's reach knows every address of this PC: one of its IPv6 addresses is refused as
// its IPv4 ones are, before anything is dialled.
TEST_F(PagesTest, TheConsoleIsNeverPassedToAnIPv6AddressOfThisPC) {
  // Takes the first address with a colon, which marks IPv6, that is neither loopback nor
  // link-local. It depends on the PC, so the test skips itself when there is none.
  std::string own;
  for (const std::string& text : netif::AddressTexts()) {
    if (text.find(':') != std::string::npos && text != "::1" && !text.starts_with("fe80:")) {
      own = text;
      break;
    }
  }
  if (own.empty()) GTEST_SKIP() << "this PC has no IPv6 address beyond loopback and link";

  Start(Platform());
  const int port = std::stoi(Settled().listening.substr(Settled().listening.rfind(':') + 1));
  // A port just found free, where nothing should answer: the text expected below has to come from
  // the address check and not from a connection.
  const std::string origin = "http://[" + own + "]:" + std::to_string(quarnel::testing::FreePort());
  hooks_.lan_settings->Synced(
      base::Context::Background(),
      R"({"secret":")" + std::string(44, 'A') + R"(","origins":[")" + origin + R"("]})");
  // The status still names this origin, because its form is valid; the refusal comes only when a
  // page asks for the console.
  ASSERT_EQ(pages_->Status().console, origin);
  EXPECT_THAT(Get("127.0.0.1", port, "/console/"),
              HasSubstr("This bridge cannot show the console: the console address the server "
                        "named (" +
                        origin +
                        ") is not one a console can be at: it is one of this PC's own "
                        "addresses.\n"));
  pages_->Stop();
}

TEST_F(PagesTest, SettingsThatCannotBeReadBackLeaveNoGrant) {
  // A lone "{" is no complete JSON, so reading the settings back must fail.
  ASSERT_TRUE(
      store_->Settings()
          .SetSettings(base::Context::Background(), {{"lan.origins", uplink::testing::B("{")}})
          .Ok());
  Start(Platform());
  // Checked without waiting: the settings are read back in `Begin`, so the line is there when
  // `Start` returns.
  EXPECT_EQ(lines_->Count("level=ERROR msg=\"what the server said about the shop's pages could "
                          "not be read back; pages can only ask this bridge who it is until the "
                          "server is reached\""),
            1)
      << lines_->All();
  const LANStatus s = Settled();
  // Without a secret there is no grant, yet the listener below is open all the same.
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.console, "");
  EXPECT_FALSE(s.listening.empty());
}

// What each port setting and failing part leaves: the lines logged and the reasons shown.
TEST_F(PagesTest, APartThatCannotStartLeavesTheRest) {
  // A port some other program holds.
  base::Result<http::Listener> taken = http::Listener::Listen("127.0.0.1:0");
  // `taken` lives to the end of the test, which keeps the port busy through all the cases.
  ASSERT_TRUE(taken.Ok());
  const int busy = taken->Port();
  auto onPort = [](const char* var, int default_port) {
    return [var, default_port] {
      return openPort(var, default_port, [](int port) {
        return http::Listener::Listen("127.0.0.1:" + std::to_string(port));
      });
    };
  };
  const std::string busy_text = std::to_string(busy);
  const std::string no_plain =
      "the bridge is not listening for the shop's pages in the clear; it prints all the same";
  const std::string no_secure =
      "the bridge has no encrypted listener for the shop's pages; it prints all the same";
  const std::string no_authority =
      "the bridge's own certificate authority could not be made; there is no encrypted listener, "
      "and the bridge prints all the same";

  // One setting of both ports with all that must follow from it: texts, authority, trust and log
  // lines.
  struct Case {
    std::string name;
    const char* http;   // QUARNEL_LAN_HTTP; null: unset
    const char* https;  // QUARNEL_LAN_HTTPS
    bool authority_fails;
    std::string not_listening;
    std::string not_listening_https;  // with "*": the text begins so
    // Whether making one was tried; it is true for the case where that fails as well.
    bool authority_made;
    std::vector<std::string> lines;  // each logged once
  };
  // Only "off" for the encrypted port spares the bridge its authority. A value that cannot be
  // read, such as "0x", still has one made, though no encrypted listener follows. " Off " shows
  // that blanks and case do not matter, and 0 and 65536 lie just outside the accepted ports.
  const std::vector<Case> cases = {
      {"plain port taken",
       busy_text.c_str(),
       "0x",
       false,
       "port " + busy_text + " could not be opened: ",
       "QUARNEL_LAN_HTTPS is \"0x\", which is "
       "neither a port nor \"off\"",
       true,
       {no_plain, no_secure}},
      {"encrypted port off",
       nullptr,
       " Off ",
       false,
       "",
       "switched off with QUARNEL_LAN_HTTPS=off",
       false,
       {no_secure}},
      {"plain port 0",
       "0",
       "off",
       false,
       "QUARNEL_LAN_HTTP is \"0\", which is neither a port nor \"off\"",
       "switched off with QUARNEL_LAN_HTTPS=off",
       false,
       {no_plain, no_secure}},
      {"plain port 65536",
       " 65536 ",
       "off",
       false,
       "QUARNEL_LAN_HTTP is \"65536\", which is neither a port nor \"off\"",
       "switched off with QUARNEL_LAN_HTTPS=off",
       false,
       {no_plain, no_secure}},
      {"authority fails",
       "0",
       nullptr,
       true,
       "QUARNEL_LAN_HTTP is \"0\", which is neither a port nor \"off\"",
       "no certificate: the store is gone",
       true,
       {no_plain, no_authority, no_secure}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log and zeroed counters for each case, since the checks below count exactly once.
    lines_ = std::make_shared<quarnel::testing::LogLines>();
    authorities_ = 0;
    machine_.trusts = 0;
    machine_.firewalls = 0;
    // Both variables are set until the end of this round and then put back; a null value leaves
    // the variable unset. They must be in place before `Start`, which opens the listeners.
    const quarnel::testing::EnvScope http(http::kPlainPortVar, c.http);
    // The variable named `http` above does not hide the namespace here: a name before `::` is
    // looked up only among namespaces, types and templates.
    const quarnel::testing::EnvScope https(http::kSecurePortVar, c.https);
    PagesPlatform p = Platform();
    // The default 0 means a port of the system's choice and applies only when the variable is
    // unset; "0" written in the variable is refused.
    p.listen_plain = onPort(http::kPlainPortVar, 0);
    // The default encrypted port may be busy on this PC; a free one stands in for it.
    p.listen_secure = onPort(http::kSecurePortVar, quarnel::testing::FreePort());
    if (c.authority_fails) {
      p.new_authority = [this](const base::Context&, store::Settings&, const std::string&,
                               std::function<std::vector<std::string>()>,
                               const base::Logger&) -> base::Result<OwnAuthority> {
        // Counts like the real one, so the check of `authority_made` holds for both.
        ++authorities_;
        return base::Error("the store is gone");
      };
    }
    Start(std::move(p));
    const LANStatus s = Settled();
    EXPECT_THAT(s.not_listening, HasSubstr(c.not_listening));
    // An empty expected reason is found in any text, so the check above proves nothing for such a
    // case. This one does: there is an address exactly when no reason is expected.
    EXPECT_EQ(s.listening.empty(), !c.not_listening.empty());
    EXPECT_EQ(s.not_listening_https, c.not_listening_https);
    EXPECT_EQ(s.listening_https, "");
    EXPECT_EQ(authorities_ > 0, c.authority_made);
    // The root is trusted whenever an authority was made, even without its listener.
    const bool rooted = c.authority_made && !c.authority_fails;
    EXPECT_EQ(machine_.Trusts(), rooted ? 1 : 0);
    EXPECT_EQ(s.root_trust.empty(), !rooted);
    EXPECT_EQ(hooks_.lan_root().empty(), !rooted);
    // Asked once in every case, even when no port was opened.
    EXPECT_EQ(machine_.Firewalls(), 1);
    for (const std::string& line : c.lines) {
      EXPECT_EQ(lines_->Count("msg=\"" + line + "\""), 1) << line << "\n" << lines_->All();
    }
    // The side is stopped and destroyed before its uplink, to which it holds a pointer; the next
    // round makes both anew.
    pages_->Stop();
    pages_.reset();
    link_.reset();
  }
}

// Both ports off: no console, no front page, and the rule is asked for with no port.
TEST_F(PagesTest, BothPortsOffStillTellsTheFirewall) {
  PagesPlatform p = Platform();
  p.listen_plain = [] { return Opened{.reason = "switched off with QUARNEL_LAN_HTTP=off"}; };
  p.listen_secure = [] {
    // `wanted = false` tells "switched off" from "could not be opened", and no authority is made
    // for it. That is why the status below has no `rootTrust` key.
    return Opened{.reason = "switched off with QUARNEL_LAN_HTTPS=off", .wanted = false};
  };
  p.open_firewall = [this](const base::Context& ctx, const firewall::Ports& tcp,
                           const firewall::Ports& udp) {
    ++machine_.firewalls;
    // Goes through the real `firewallState`, so the text checked below is the program's own and
    // not one set by the test.
    firewall::NotManaged wall;
    return firewallState(wall, ctx, tcp, udp);
  };
  Start(std::move(p));
  const LANStatus s = Settled();
  EXPECT_EQ(s.firewall, "no port to open");
  EXPECT_EQ(Json(s),
            "{\"notListening\":\"switched off with QUARNEL_LAN_HTTP=off\",\"notListeningHttps\":"
            "\"switched off with QUARNEL_LAN_HTTPS=off\",\"rootTrusted\":false,\"firewall\":\"no "
            "port to open\",\"ready\":false,\"pages\":0}");
  // With no listener there is no console, so not even its folder may be made.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("data/console")));
}

// Whatever faces the pages, a listening sibling node's port is let in for TCP and UDP.
TEST_F(PagesTest, TheSiblingsPortIsLetInWithoutThePagesPorts) {
  struct Case {
    std::string name;
    bool hub_fails;
  };
  for (const Case& c : {Case{"the hub fails", true}, Case{"both pages' ports off", false}}) {
    SCOPED_TRACE(c.name);
    machine_.firewalls = 0;
    // The node has to run before `Start`, which makes its own identity only later, so the node
    // gets a separate one with the same bridge id.
    const uplink::Identity sibling_self{.origin = "http://127.0.0.1:9",
                                        .bridge_id = "b-1",
                                        .name = "Counter",
                                        .device_token = "t",
                                        .private_key = quarnel::testing::NewPairingKey()};
    // Local to this round while the node keeps a pointer to it, so `node_` has to be reset before
    // the round ends.
    peers::StoreRoles peer_store(*store_);
    peers::Options quiet;
    // With no broadcast addresses the node has nowhere to announce itself on the real network.
    quiet.broadcasts = [] { return std::vector<netif::IPv4>{}; };
    peers::Config config;
    config.bridge_id = sibling_self.bridge_id;
    config.name = sibling_self.name;
    config.key = sibling_self.private_key;
    config.store = &peer_store;
    config.settings = &store_->Settings();
    config.log = Log();
    node_ = peers::Node::Start(std::move(config), quiet, testing::LoopbackPeers());
    ASSERT_NE(node_, nullptr);
    const int port = node_->Port();
    ASSERT_NE(port, 0);

    PagesPlatform p = Platform();
    p.listen_plain = [] { return Opened{.reason = "switched off with QUARNEL_LAN_HTTP=off"}; };
    p.listen_secure = [] {
      return Opened{.reason = "switched off with QUARNEL_LAN_HTTPS=off", .wanted = false};
    };
    if (c.hub_fails) {
      // Uses a platform whose listeners would open. Since only the node's port shows up below, the
      // failed hub alone keeps the pages' ports shut.
      Start(Platform(), [](hub::Hub::Options) -> base::Result<std::unique_ptr<hub::Hub>> {
        return base::Error("the random source failed");
      });
    } else {
      Start(std::move(p));
    }
    EXPECT_EQ(Settled().firewall, "the rule is made");
    EXPECT_EQ(machine_.Firewalls(), 1);
    // Exactly one port, the node's, and the same for TCP and UDP.
    EXPECT_EQ(machine_.tcp_ports, firewall::Ports{port});
    EXPECT_EQ(machine_.udp_ports, firewall::Ports{port});
    // The side first, then its uplink, then the node that both the side and this round's
    // `peer_store` are tied to.
    pages_->Stop();
    pages_.reset();
    link_.reset();
    node_.reset();
  }
}

TEST_F(PagesTest, ConsoleFilesThatCannotBeKeptLeaveTheListeners) {
  // The parent folder is made properly, so that only the `console` folder inside it cannot be
  // created.
  std::filesystem::create_directories(dir_.File("data"));
  std::ofstream(dir_.File("data/console")) << "a file where the folder should be";
  Start(Platform());
  EXPECT_EQ(lines_->Count("level=ERROR msg=\"the console's files cannot be kept on this PC; a "
                          "console opened through the bridge needs the internet\""),
            1)
      << lines_->All();
  const LANStatus s = Settled();
  EXPECT_FALSE(s.listening.empty());
  EXPECT_FALSE(s.listening_https.empty());
}

TEST_F(PagesTest, WithoutTheHubNothingFacesThePages) {
  Start(Platform(), [](hub::Hub::Options) -> base::Result<std::unique_ptr<hub::Hub>> {
    return base::Error("the random source failed");
  });
  EXPECT_EQ(lines_->Count("level=ERROR msg=\"the local hub did not start; the shop's pages cannot "
                          "use this bridge\" error=\"the random source failed\""),
            1)
      << lines_->All();
  // Read directly and not through `Settled`: no attempt is made here, so the firewall text stays
  // empty.
  const LANStatus s = pages_->Status();
  EXPECT_EQ(Json(s),
            "{\"notListening\":\"the local hub did not start: the random source failed\","
            "\"notListeningHttps\":\"the local hub did not start: the random source "
            "failed\",\"rootTrusted\":false,\"ready\":false,\"pages\":0}");
  // No hook on the uplink, and (without a sibling port) nothing for this PC's firewall.
  EXPECT_EQ(hooks_.lan_settings, nullptr);
  // `Start` emptied the hooks and a side without a hub binds none, so they are still unset.
  EXPECT_FALSE(hooks_.watching);
  EXPECT_FALSE(hooks_.lan_ports);
  EXPECT_EQ(authorities_, 0);
  // No watch: the manager is not even asked.
  pages_->Look([]() -> std::map<std::string, printers::Health> {
    ADD_FAILURE() << "the health table was asked for without a watch";
    return {};
  });
  // Stopped before the counters are read: the stop waits for the tasks, so the zeros below are
  // final.
  pages_->Stop();
  EXPECT_EQ(machine_.Trusts(), 0);
  EXPECT_EQ(machine_.Firewalls(), 0);
}

TEST_F(PagesTest, AFaultInTheTrustAttemptLeavesItsTextAndTheFirewallGoesOn) {
  machine_.trust_throws = true;
  Start(Platform());
  const LANStatus s = Settled();
  // This text is put in place before the attempt starts. The throw skips the step that would
  // replace it, so it remains as the reason.
  EXPECT_EQ(s.root_trust, "not in this PC's trust store: the attempt failed");
  EXPECT_FALSE(s.root_trusted);
  EXPECT_EQ(s.firewall, "the rule is made");
  // The shield turns the exception into one log line that names the part and the fault, and the
  // task goes on to the firewall.
  EXPECT_EQ(lines_->Count({"level=ERROR",
                           "part=\"putting the root certificate into this PC's "
                           "trust store\"",
                           "fault=\"the trust store fell over\"", "at="}),
            1)
      << lines_->All();
}

TEST_F(PagesTest, ATrustFailureIsLoggedAndShown) {
  // Text and error are used apart: the text goes into the status, the error into the log line.
  machine_.trust = {.text = "not in this PC's trust store: access denied",
                    .error = base::Error("access denied")};
  machine_.firewall = {.text = "the rule could not be made: no nft",
                       .error = base::Error("no nft")};
  Start(Platform());
  const LANStatus s = Settled();
  EXPECT_EQ(s.root_trust, "not in this PC's trust store: access denied");
  EXPECT_EQ(s.firewall, "the rule could not be made: no nft");
  EXPECT_EQ(lines_->Count({"level=ERROR msg=\"the bridge's root certificate could not be put into "
                           "this PC's trust store; browsers on this PC will warn at the encrypted "
                           "address until it is (root may import /ca.crt into the trust store, "
                           "which the service's own account cannot change, or each browser may "
                           "import it)\" error=\"access denied\""}),
            1)
      << lines_->All();
  // The TCP ports differ from run to run, so only the opening bracket is matched; the UDP list is
  // empty, as there is no sibling node.
  EXPECT_EQ(lines_->Count({"level=ERROR msg=\"this PC's firewall was not opened for the shop's "
                           "pages and other bridges; other devices cannot reach this bridge until "
                           "an inbound rule lets these ports in to the bridge's program on the "
                           "network the PC is on\"",
                           "tcp=\"[", "udp=[]", "error=\"no nft\""}),
            1)
      << lines_->All();
}

// A status read while the root is being trusted says so; the stop waits for the firewall
// attempt that is under way, and a failure of it while stopping is shown but not logged.
TEST_F(PagesTest, StopWaitsForTheAttemptInProgress) {
  // Before `Start`, or the attempt might pass before it can be held.
  machine_.HoldTrust();
  machine_.firewall_waits_for_stop = true;
  Start(Platform());
  machine_.WaitTrustEntered();
  // The failure text stands in the status during the attempt, so that one which throws or hangs
  // has already left its reason.
  EXPECT_EQ(pages_->Status().root_trust, "not in this PC's trust store: the attempt failed");
  EXPECT_FALSE(pages_->Status().root_trusted);
  machine_.ReleaseTrust();
  // The call is counted before it starts to wait, so 1 means that the firewall attempt is now
  // under way.
  ASSERT_TRUE(Eventually([&] { return machine_.Firewalls() == 1; }));
  EXPECT_EQ(pages_->Status().firewall, "the rule could not be made: the attempt failed");

  // Ends the pages' context, which ends the wait in `Firewall`, and returns only when the task is
  // done.
  pages_->Stop();
  EXPECT_TRUE(machine_.firewall_ended);
  EXPECT_EQ(pages_->Status().firewall, "the rule could not be made: cut short");
  EXPECT_EQ(pages_->Status().root_trust, "in this PC's trust store");
  // The attempt returned an error, but only because the bridge was stopping, so an ERROR line
  // would mislead whoever reads the log.
  EXPECT_EQ(lines_->Count("firewall was not opened"), 0) << lines_->All();
}

TEST_F(PagesTest, AnIPv6LoopbackThatCannotOpenLeavesIPv4Serving) {
  PagesPlatform p = Platform();
  p.listen_loopback6 = [](int) -> base::Result<http::Listener> {
    return base::Error("address family not supported");
  };
  Start(std::move(p));
  const LANStatus s = Settled();
  const int http_port = std::stoi(s.listening.substr(s.listening.rfind(':') + 1));
  EXPECT_EQ(lines_->Count({"level=INFO msg=\"the bridge is not listening on the IPv6 loopback "
                           "address; 127.0.0.1 answers\"",
                           "port=" + std::to_string(http_port),
                           "reason=\"address family not supported\""}),
            1)
      << lines_->All();
  // Only the plain port has a twin there to miss.
  EXPECT_EQ(lines_->Count("the bridge is not listening on the IPv6 loopback address"), 1);
  EXPECT_EQ(lines_->Count("level=WARN"), 0);
  EXPECT_THAT(Get("127.0.0.1", http_port, "/ca.crt"), HasSubstr("HTTP/1.1 200"));
}

// A source of public-name certificates that has one for the names under one domain.
class FakePublicNames final : public PublicNames {
 public:
  FakePublicNames() {
    // A wildcard covers one label, so "*.shop.test" is valid for "front.shop.test".
    const auto issued = authority_.Issue("*.shop.test", {"*.shop.test"});
    cert_ = *http::Certificate::FromPem(issued.cert_pem, issued.key_pem);
  }
  std::shared_ptr<const http::Certificate> Certificate(std::string_view server_name) override {
    // Null means there is no public certificate for this name; the handshake then gets the
    // bridge's own.
    return server_name == "front.shop.test" ? cert_ : nullptr;
  }
  void WriteStatus(base::JsonWriter& w) override {
    w.BeginObject().Key("name").String("front.shop.test").EndObject();
  }
  void Want(const std::optional<uplink::PublicName>&) override {}
  std::optional<uplink::PublicNameCertificate> Held() override { return std::nullopt; }
  lan::PublicName Name() override { return {"shop", "test"}; }
  void Run(const base::Context& ctx) override {
    // Blocks until the context ends, as the side runs this in a task of its own; nothing notifies
    // the condition variable.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    ctx.Wait(lock, cv, [] { return false; });
  }
  const std::string& RootPem() const { return authority_.RootPem(); }

 private:
  http::test::TestAuthority authority_;
  std::shared_ptr<const http::Certificate> cert_;
};

TEST_F(PagesTest, EachHandshakeGetsThePublicNameOrTheOwnCertificate) {
  auto names = std::make_shared<FakePublicNames>();
  PagesPlatform p = Platform();
  // The side shares the object with the test, which needs its root further down.
  p.open_public_names = [names](const base::Context&, PublicNamesInputs) {
    return base::Result<std::shared_ptr<PublicNames>>(names);
  };
  Start(std::move(p));
  const LANStatus s = Settled();
  // Fatal when it is missing, since the checks below make sense only with the public names in use.
  ASSERT_TRUE(s.public_name);
  EXPECT_THAT(Json(s), HasSubstr(",\"publicName\":{\"name\":\"front.shop.test\"}}"));
  const int port = std::stoi(s.listening_https.substr(s.listening_https.rfind(':') + 1));

  const std::string public_root = dir_.File("public-root.pem");
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the client reads it.
  std::ofstream(public_root) << names->RootPem();
  const std::string own_root = dir_.File("own-root.pem");
  {
    // The client wants its root as a PEM file, so the uplink's bytes are parsed and written again.
    // The block ends the `BioPtr`, which flushes and closes the file before it is used.
    auto cert = crypto::ParseCertificate(hooks_.lan_root());
    ASSERT_TRUE(cert.Ok());
    crypto::BioPtr bio(BIO_new_file(own_root.c_str(), "w"));
    PEM_write_bio_X509(bio.get(), cert->get());
  }
  const std::string request = dir_.File("request.txt");
  std::ofstream(request) << "GET /ca.crt HTTP/1.1\r\nHost: 127.0.0.1:" << port
                         << "\r\nConnection: close\r\n\r\n";

  // Each name verifies only against the root of the certificate it should get.
  struct Case {
    std::string server_name;
    std::string root;
    // The client's exit status: 0 when the certificate verifies against `root`, 1 when it does
    // not.
    int status;
  } cases[] = {
      {"front.shop.test", public_root, 0},
      {"front.shop.test", own_root, 1},
      {"other.example", own_root, 0},
      {"other.example", public_root, 1},
  };
  for (const Case& c : cases) {
    // `-servername` sends the name in the handshake, by which the bridge picks the certificate.
    // "front.shop.test" must verify against the public root and fail against the own one;
    // "other.example" is the reverse, so a mixed-up choice fails in both directions.
    const http::test::SClientRun run = http::test::SClient(
        "127.0.0.1", port, c.root, request, "-servername " + c.server_name + " -quiet");
    EXPECT_EQ(run.status, c.status) << c.server_name << " against " << c.root << "\n" << run.out;
    // A failed handshake carries no HTTP answer, so only the verified runs are checked for one.
    if (c.status == 0) {
      EXPECT_THAT(run.out, HasSubstr("HTTP/1.1 200")) << run.out;
    }
  }
}

}  // namespace
}  // namespace quarnel::pages
