// The machine-facing steps of the pages' side, as function values set once when the program
// starts and never changed afterwards: opening the pages' two ports and the IPv6 loopback twin,
// putting the own root certificate into this PC's trust store, opening the firewall, starting
// the own certificate authority, opening the keeper of the server's public name, and opening
// the siblings' port. The pages' side and the sibling node reach the machine only through
// these; tests give their own.
//
// Every value may be called from any task; what they touch must outlive the core.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/logger.h"
#include "firewall/firewall.h"
#include "http/server.h"
#include "http/tls.h"
#include "lan/api.h"
#include "lanca/authority.h"
#include "lanca/keeper.h"
#include "lanca/trust.h"
#include "peers/node.h"
#include "store/settings.h"
#include "uplink/challenges.h"
#include "uplink/uplink.h"

namespace quarnel::pages {

// A listener the pages' side asked for, or why there is none.
struct Opened {
  std::optional<http::Listener> listener{};
  std::string reason{};  // empty with a listener
  // Whether the port is wanted at all: the encrypted port is wanted unless switched off, and
  // then the own authority is made even when the port could not be opened.
  bool wanted = true;
};

// A trust-store attempt: whether the root is in the store, the status text, and the failure.
struct TrustOutcome {
  bool trusted = false;
  std::string text{};
  base::Status error{};
};

// A firewall attempt: the status text and the failure.
struct FirewallOutcome {
  std::string text{};
  base::Status error{};
};

// The own certificate authority and the keeper of the encrypted listener's certificate.
struct OwnAuthority {
  std::shared_ptr<const lanca::Authority> authority;
  std::shared_ptr<lanca::Keeper> keeper;
};

// Where certificates for the server's public name come from, told the name of each sync; the
// public-name keeper is one. Called from the uplink's task, the pages' API, the handshakes and
// the status document at once.
class PublicNames {
 public:
  virtual ~PublicNames() = default;
  // The certificate for a handshake's server name; none when this source has none for it.
  virtual std::shared_ptr<const http::Certificate> Certificate(std::string_view server_name) = 0;
  // The status document's "publicName" part.
  virtual void WriteStatus(base::JsonWriter& w) = 0;
  // The server's public name of a sync, or none when it names none.
  virtual void Want(const std::optional<uplink::PublicName>& name) = 0;
  // The label and end of the wanted certificate while it is servable.
  virtual std::optional<uplink::PublicNameCertificate> Held() = 0;
  // The wanted label and zone; empty without one.
  virtual lan::PublicName Name() = 0;
  // Gets and renews the certificate until `ctx` ends.
  virtual void Run(const base::Context& ctx) = 0;
};

// What a public-name source of one start of the pages' side is made from.
struct PublicNamesInputs {
  store::Settings& settings;  // the store's
  // The server's acme-challenge calls, over a session of their own.
  std::unique_ptr<uplink::Challenges> challenges;
  base::Logger log;
  std::function<void()> on_change;  // what the heartbeat reports may have changed
};

struct PagesPlatform {
  std::function<Opened()> listen_plain;
  std::function<Opened()> listen_secure;
  std::function<TrustOutcome(const base::Bytes& root)> trust_root;
  std::function<FirewallOutcome(const base::Context& ctx, const firewall::Ports& tcp,
                                const firewall::Ports& udp)>
      open_firewall;
  std::function<base::Result<OwnAuthority>(
      const base::Context& ctx, store::Settings& settings, const std::string& bridge_name,
      std::function<std::vector<std::string>()> addresses, const base::Logger& log)>
      new_authority;
  std::function<base::Result<http::Listener>(int port)> listen_loopback6;
  // Opens the siblings' port; empty: the node has none ("the peer port is not open").
  std::function<peers::PeerPort()> listen_peers;
  // The sibling node's clocks and this PC's broadcast addresses; empty: the system's.
  peers::Options peer_node{};
  // Opens the public-name source; an error leaves this start without a public name. Empty:
  // never a public name, and every handshake gets the own authority's certificate.
  std::function<base::Result<std::shared_ptr<PublicNames>>(const base::Context& ctx,
                                                           PublicNamesInputs in)>
      open_public_names;
};

// The program's own: the ports of QUARNEL_LAN_HTTP and QUARNEL_LAN_HTTPS on 0.0.0.0 (and the
// siblings' port of QUARNEL_PEER_PORT, `listenPeers`), the trust
// folder of `lanca::TrustDirFromEnvironment`, the firewall QUARNEL_FIREWALL chooses, the
// authority over the store, [::1] for the twins, and the public-name keeper (`OpenKeeperNames`).
// `log` takes the trust folder's own lines.
PagesPlatform DefaultPagesPlatform(base::Logger log);

// The port the setting `name` gives (`default_port` when unset), opened by `listen`: none with
// the reason "switched off with <name>=off", the setting's error, or "port %d could not be
// opened: %v".
Opened openPort(std::string_view name, int default_port,
                const std::function<base::Result<http::Listener>(int port)>& listen);

// Where a trust folder puts the bridge's root, as the status names it: "this PC's trust store",
// or "the folder %s that QUARNEL_TRUST_DIR names" for a folder other than the system's.
std::string trustPlace(const lanca::TrustDirOptions& options);

// Puts `root` into `store` (the `place` trustPlace names); a failure while the root is already
// there still counts as trusted.
TrustOutcome trustState(lanca::TrustStore& store, const base::Bytes& root,
                        const std::string& place = "this PC's trust store");

// Makes the rule for these ports; the text is the firewall's sentence, or why it failed.
FirewallOutcome firewallState(firewall::Firewall& wall, const base::Context& ctx,
                              const firewall::Ports& tcp, const firewall::Ports& udp);

// The authority from the store's settings, one INFO line when it is not the one of the last
// start, then the keeper of its listener certificate over `addresses`.
base::Result<OwnAuthority> startAuthority(const base::Context& ctx, store::Settings& settings,
                                          const std::string& bridge_name,
                                          std::function<std::vector<std::string>()> addresses,
                                          const base::Logger& log);

// The public-name keeper over the store and the server's challenge calls, with "quarnel/" and
// the version as its user agent and its own defaults otherwise.
base::Result<std::shared_ptr<PublicNames>> OpenKeeperNames(const base::Context& ctx,
                                                           PublicNamesInputs in);

}  // namespace quarnel::pages
