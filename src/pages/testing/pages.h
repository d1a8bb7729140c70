// Helpers for the tests of the pages' side and of the packages after it: a pages' side that
// listens on loopback ports the system chooses and trusts its root in a folder of the test's,
// and a siblings' port where the system chooses it.
#pragma once

#include <string>
#include <vector>

#include "base/logger.h"
#include "firewall/firewall.h"
#include "http/server.h"
#include "lanca/trust.h"
#include "pages/platform.h"
#include "peers/node.h"

namespace quarnel::pages::testing {

// The siblings' port where the system chooses it. A test's node announces to no broadcast
// address (`LoopbackPages`), so it sends only to siblings a test lists with addresses.
inline peers::PeerPort LoopbackPeers() {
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

}  // namespace quarnel::pages::testing
