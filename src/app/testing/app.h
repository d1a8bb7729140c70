// Helpers for the bridge program's tests: log lines kept in memory, a machine key of the test
// program's own, a data directory in a temporary folder, the fake shop server to pair with, and
// a pages' side that listens on loopback ports the system chooses and trusts its root in a
// folder of the test's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/pages_platform.h"
#include "app/pairing.h"
#include "base/logger.h"
#include "fakes/shop/fake_shop.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "uplink/testing/uplink.h"

namespace quarnel::app::testing {

using quarnel::testing::LogLines;

// The siblings' port where the system chooses it. A test's node announces to no broadcast
// address (`LoopbackPages`), so it sends only to siblings a test lists with addresses.
inline PeerPort LoopbackPeers() {
  base::Result<peers::PeerSockets> opened = peers::Listen(0);
  if (!opened.Ok()) return {.reason = opened.Err().Text()};
  return {.tcp = std::move(opened->tcp), .udp = std::move(opened->udp)};
}

// Both pages' ports on 127.0.0.1 at ports the system chooses, the siblings' port above, the
// trust folder `trust_dir` (no update program), no firewall managed, the own authority over the
// store and the real [::1] twins.
inline PagesPlatform LoopbackPages(const std::string& trust_dir) {
  auto loopback = [] {
    Opened o;
    auto l = http::Listener::Listen("127.0.0.1:0");
    if (l.Ok()) {
      o.listener = std::move(l).Value();
    } else {
      o.reason = l.Err().Text();
    }
    return o;
  };
  PagesPlatform p = DefaultPagesPlatform(base::Logger::Discard());
  p.listen_plain = loopback;
  p.listen_secure = loopback;
  p.trust_root = [trust_dir](const base::Bytes& root) {
    lanca::TrustDir store({.folder = trust_dir, .update_program = ""});
    return trustState(store, root);
  };
  p.open_firewall = [](const base::Context& ctx, const firewall::Ports& tcp,
                       const firewall::Ports& udp) {
    firewall::NotManaged wall;
    return firewallState(wall, ctx, tcp, udp);
  };
  p.listen_peers = LoopbackPeers;
  p.peer_node.broadcasts = [] { return std::vector<netif::IPv4>{}; };
  return p;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uplink::testing::UseTestMachineKey();
    auto shop = fakes::FakeShop::Start();
    ASSERT_TRUE(shop.Ok()) << shop.Err().Text();
    shop_ = std::move(shop).Value();
  }

  std::string DataDir() const { return dir_.File("data"); }
  // Pairs the data directory with the fake shop, as the command `pair` does.
  void Pair() {
    PairResult paired = PairWith(ctx_, DataDir(), shop_->Origin(), "ABCD-EFGH-JKLM", false);
    ASSERT_TRUE(paired.identity.Ok()) << paired.identity.Err().Text();
  }
  base::Logger Log() const { return quarnel::testing::LoggerTo(lines_); }
  PagesPlatform Pages() const { return LoopbackPages(dir_.File("trust")); }

  base::Context ctx_ = base::Context::Background();
  quarnel::testing::TempDir dir_{"app-test"};
  std::unique_ptr<fakes::FakeShop> shop_;
  std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
};

}  // namespace quarnel::app::testing
