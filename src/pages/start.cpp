// Starting the pages' side: the hub and the uplink's hooks, then the API, the plain and encrypted
// listeners with the plain one's IPv6 loopback twin, the console, the public-name keeper and the
// task that tells this PC of them.
#include <filesystem>

#include "base/trim_space.h"
#include "base/version.h"
#include "console/store.h"
#include "console/upstream.h"
#include "netif/netif.h"
#include "pages/hub.h"
#include "pages/pages.h"
#include "pages/peers_wiring.h"
#include "uplink/addresses.h"

namespace quarnel::pages {

// Gives the first origin, trimmed, that `console::Upstream` accepts. Entries it refuses are
// skipped, and an empty text means that none was usable.
std::string firstOrigin(const std::vector<std::string>& origins) {
  for (const std::string& origin : origins) {
    std::string o(base::TrimSpace(origin));
    if (console::Upstream(o).Ok()) return o;
  }
  return {};
}

// The logger comes from `in_` because `in` has already been moved from; this relies on `in_` being
// declared before `guard_`.
Pages::Pages(PagesInputs in)
    : in_(std::move(in)), guard_(in_.log), ctx_(base::Context::Background().WithCancel()) {}

// The first of three steps: `Begin` loads the settings and starts the hub, `BindUplink` fills the
// uplink's hooks, and `Finish` opens the listeners. The object lives on the heap from the start
// because the callbacks made here keep its bare address.
std::unique_ptr<Pages> Pages::Begin(PagesInputs in) {
  std::unique_ptr<Pages> p(new Pages(std::move(in)));
  base::Result<uplink::LAN> lan = uplink::LoadLAN(p->ctx_, *p->in_.settings);
  auto on_change = [pages = p.get()](const uplink::LAN& taken) {
    pages->guard_.Run("taking the server's settings for the pages", [&] { pages->onLAN(taken); });
  };
  // A failed load is not fatal: an empty `uplink::LAN` takes its place, and later settings from
  // the server still arrive through `on_change`.
  p->server_settings_ = std::make_unique<lan::ServerSettings>(
      lan.Ok() ? std::move(lan).Value() : uplink::LAN(),
      lan::ServerSettingsOptions{
          .settings = p->in_.settings, .on_change = std::move(on_change), .log = p->in_.log});
  if (!lan.Ok()) {
    p->in_.log.Error(
        "what the server said about the shop's pages could not be read back; pages can only ask "
        "this bridge who it is until the server is reached",
        {{"error", lan.Err()}});
  }
  p->startHub();
  return p;
}

void Pages::startHub() {
  std::function<base::Result<std::unique_ptr<hub::Hub>>(hub::Hub::Options)> start = in_.start_hub;
  if (!start) start = hub::Hub::Start;
  hub::Hub::Options options;
  options.bridge_id = in_.identity.bridge_id;
  options.log = in_.log;
  // Pages connect only once the listeners serve, after the uplink is bound.
  options.on_connect = [this] {
    // `link_` is null until `Finish` stores the uplink, so a connection before that nudges nobody.
    if (uplink::Uplink* link = link_.load()) link->Nudge();
  };
  base::Result<std::unique_ptr<hub::Hub>> started = start(std::move(options));
  if (!started.Ok()) {
    in_.log.Error("the local hub did not start; the shop's pages cannot use this bridge",
                  {{"error", started.Err()}});
    // Both listeners get the same reason, since neither is opened without a hub.
    not_listening_ = not_secure_ = "the local hub did not start: " + started.Err().Text();
    // The siblings' port is let in all the same.
    if (firewall::Ports port = siblingPort(); !port.empty()) {
      // The empty root makes `tellThisPC` skip the trust store and go straight to the firewall,
      // with the same ports for TCP and UDP.
      task([this, port] { tellThisPC({}, port, port); });
    }
    return;
  }
  hub_ = std::move(started).Value();
  watch_ = std::make_unique<StatusWatch>(
      [hub = hub_](const lan::PrinterState& s) {
        return hub->PrinterStatus(s.id, s.reach, s.paper, s.cover);
      },
      in_.log);
}

void Pages::BindUplink(uplink::UplinkHooks& hooks) {
  // Without a hub the hooks stay as the caller made them, so nothing of the pages' side is called
  // from the uplink.
  if (!hub_) return;
  hooks.lan_settings = server_settings_.get();
  hooks.watching = [this] {
    // Set before the guarded call, so a fault while counting reads as nobody watching.
    bool any = false;
    guard_.Run("counting the pages", [&] { any = watching(); });
    return any;
  };
  hooks.on_changed = [this](const std::vector<std::string>& kinds) {
    guard_.Run("telling the pages what changed on the server", [&] { onChanged(kinds); });
  };
  hooks.lan_ports = [this] { return lanPorts(); };
  hooks.lan_root = [this] { return root(); };
  // Told only while the public-name keeper runs beside the encrypted listener, which `Finish`
  // decides before the uplink's loop starts.
  hooks.on_public_name = [this](const std::optional<uplink::PublicName>& name) {
    if (!public_) return;
    guard_.Run("taking the server's public name", [&] { public_->Want(name); });
  };
  hooks.public_name_held = [this] {
    // Stays empty when no public-name keeper runs or when reading from it faults.
    std::optional<uplink::PublicNameCertificate> held;
    if (public_) guard_.Run("reading the public certificate", [&] { held = public_->Held(); });
    return held;
  };
}

// Builds the API first, then opens the listeners, then starts the background tasks. The order
// matters: the listeners' handler uses `api_`, the TLS settings copy `names_`, and the firewall is
// told only of ports that are being served.
void Pages::Finish(uplink::Uplink& link) {
  link_.store(&link);
  if (!hub_) return;

  const uplink::Identity& id = in_.identity;
  lan::Config config;
  config.bridge_id = id.bridge_id;
  config.name = id.name;
  config.version = base::kVersion;
  config.private_key = id.private_key;
  config.hub = PagesHub(hub_);
  config.addresses = uplink::LocalAddresses;
  config.state = [this] { return state(); };
  config.log = in_.log;
  config.offline = in_.offline;
  config.receipts = std::make_shared<lan::KeeperReceipts>(*in_.receipts);
  config.printers = [manager = in_.manager] { return ownPrinters(*manager); };
  config.siblings = in_.node;
  config.wake = [this](const std::string& printer_id) { wake(printer_id); };
  // Has to come before the check of `names_` below and before `listen`, where `secureTLS` takes
  // its own copy of `names_`.
  openPublicNames(link);
  if (names_) config.public_name = [names = names_] { return names->Name(); };
  api_ = lan::API::New(std::move(config));
  // Takes the settings already held the same way as a later change, now that `api_` exists.
  onLAN(server_settings_->Held());
  if (in_.node != nullptr) {
    in_.node->SetCopied([this](const std::vector<std::string>& keys) {
      guard_.Run("telling the pages of a sibling's intents", [&] { copied(keys); });
    });
  }

  Opened plain = in_.platform.listen_plain();
  if (!plain.listener) {
    not_listening_ = plain.reason;
    in_.log.Warn(
        "the bridge is not listening for the shop's pages in the clear; it prints all "
        "the same",
        {{"reason", plain.reason}});
  }
  Opened secure = in_.platform.listen_secure();
  not_secure_ = secure.reason;
  std::shared_ptr<lanca::Keeper> keeper;
  if (secure.wanted) {
    // The authority is asked for whenever encryption is wanted, even if the listener itself did
    // not open. The root is then still kept and offered to this PC's trust store, while the
    // renewal task below waits for a port that is really served.
    base::Result<OwnAuthority> own = in_.platform.new_authority(
        ctx_, *in_.settings, id.name, [api = api_.get()] { return api->Addresses(); }, in_.log);
    if (!own.Ok()) {
      in_.log.Error(
          "the bridge's own certificate authority could not be made; there is no encrypted "
          "listener, and the bridge prints all the same",
          {{"error", own.Err()}});
      not_secure_ = "no certificate: " + own.Err().Text();
      // A listener without a certificate cannot complete a handshake, so it is dropped here and
      // `listen` sees only the plain one.
      secure.listener.reset();
    } else {
      keeper = own->keeper;
      base::MutexLock lock(mu_);
      root_ = own->authority->RootDer();
    }
  }
  // One gate wraps the plain, the encrypted and the loopback listeners alike, so it must exist
  // before `listen` runs.
  gate_ = lan::NewGate(512, 64);
  // An empty reason means there is nothing to report, so a listener that is missing without one
  // causes no warning.
  if (!secure.listener && !not_secure_.empty()) {
    in_.log.Warn(
        "the bridge has no encrypted listener for the shop's pages; it prints all the same",
        {{"reason", not_secure_}});
  }
  if (plain.listener || secure.listener) {
    listen(std::move(plain.listener), std::move(secure.listener), keeper);
  }

  // `listen` fills `secure_` only when serving succeeded, so a port of 0 means that no certificate
  // needs renewing.
  if (keeper && secure_.Port() != 0) {
    task([this, keeper] {
      guard_.Run("renewing the encrypted listener's certificate", [&] { keeper->Run(ctx_); });
    });
    if (names_) {
      // Setting `public_` is what lets the uplink's public-name hooks through. `names_` alone only
      // says that the store was opened.
      public_ = names_;
      task([this, names = names_] {
        guard_.Run("getting the public certificate", [&] { names->Run(ctx_); });
      });
    }
  }

  // The TCP list holds the served ports followed by the siblings', which are also the whole UDP
  // list. With plain on 8000, encrypted on 8001 and a sibling port 8002, TCP gets 8000, 8001 and
  // 8002, and UDP gets 8002.
  firewall::Ports tcp;
  if (plain_.Port() != 0) tcp.push_back(plain_.Port());
  if (secure_.Port() != 0) tcp.push_back(secure_.Port());
  const firewall::Ports udp = siblingPort();
  tcp.insert(tcp.end(), udp.begin(), udp.end());
  task([this, root = this->root(), tcp, udp] { tellThisPC(root, tcp, udp); });
}

void Pages::listen(std::optional<http::Listener> plain, std::optional<http::Listener> secure,
                   const std::shared_ptr<lanca::Keeper>& keeper) {
  // Stays null when the store cannot be opened; the console is made all the same, without kept
  // files.
  std::shared_ptr<console::Store> kept;
  base::Result<std::shared_ptr<console::Store>> opened =
      console::OpenStore((std::filesystem::path(in_.data_dir) / "console").string(), {}, in_.log);
  if (opened.Ok()) {
    kept = std::move(opened).Value();
  } else {
    in_.log.Error(
        "the console's files cannot be kept on this PC; a console opened through the bridge "
        "needs the internet",
        {{"error", opened.Err()}});
  }
  console::ConsoleOptions options;
  // Asked for at each use and read under the lock, so the console follows a later change of
  // `origin_` without being made again.
  options.origin = [this] {
    base::MutexLock lock(mu_);
    return origin_;
  };
  options.store = std::move(kept);
  // Every address of this PC, IPv6 included: a console name may resolve to any of them.
  options.reach = {.addresses = netif::AddressTexts, .control_port = in_.control_port};
  options.log = in_.log;
  console_ = std::make_shared<console::Console>(std::move(options));
  front_ = std::make_shared<lan::Front>(lan::FrontOptions{
      .name = in_.identity.name,
      .root = [this] { return root(); },
      .secure_port = [this] { return secure_port_; },
      .console = [console = console_](http::Request& req) { return console->ServeHTTP(req); },
  });
  // The same handler serves every listener: the API answers with the front page's handler inside
  // it, and the API's guard is around both.
  const http::Handler handler = api_->Guard(
      api_->HandlerWith([front = front_](http::Request& req) { return front->ServeHTTP(req); }));

  // The encrypted listener is served before the plain one, so `secure_port_` has its final value
  // by the time the front answers a plain request. It is set before `Serve`, because requests may
  // arrive at once, and goes back to 0 when serving fails.
  if (secure) {
    secure_port_ = secure->Port();
    base::Result<lan::Server> served = lan::Serve(
        lan::Encrypted(gate_->Listener(std::move(*secure)), secureTLS(keeper)), handler, in_.log);
    if (served.Ok()) {
      secure_ = std::move(served).Value();
      // No twin on [::1]: the certificates may name only IPv4 addresses (the authority's name
      // constraints), so https://[::1] could never verify; https://localhost reaches 127.0.0.1.
      in_.log.Info("the bridge is listening for the shop's pages, encrypted",
                   {{"address", secure_.Addr()}});
    } else {
      secure_port_ = 0;
      not_secure_ = served.Err().Text();
      in_.log.Warn(
          "the bridge has no encrypted listener for the shop's pages; it prints all the "
          "same",
          {{"reason", not_secure_}});
    }
  }
  if (plain) {
    // Read before the listener is moved away, because the loopback twin must use the same port.
    const int port = plain->Port();
    base::Result<lan::Server> served =
        lan::Serve(gate_->Listener(std::move(*plain)), handler, in_.log);
    if (served.Ok()) {
      plain_ = std::move(served).Value();
      alsoOnLoopback6(port, handler);
      in_.log.Info(
          "the bridge is listening for the shop's pages",
          {{"address", plain_.Addr()}, {"secret", !server_settings_->Held().secret.empty()}});
    } else {
      not_listening_ = served.Err().Text();
      in_.log.Warn(
          "the bridge is not listening for the shop's pages in the clear; it prints all "
          "the same",
          {{"reason", not_listening_}});
    }
  }
}

void Pages::openPublicNames(uplink::Uplink& link) {
  // A platform may leave this function empty; `names_` then stays null, just as after a failed
  // opening, and later steps go on without a public name.
  if (!in_.platform.open_public_names) return;
  // The change callback holds `link` by reference, so the uplink must outlive the keeper opened
  // here.
  base::Result<std::shared_ptr<PublicNames>> opened =
      in_.platform.open_public_names(ctx_, {.settings = *in_.settings,
                                            .challenges = link.NewChallenges(),
                                            .log = in_.log,
                                            .on_change = [&link] { link.BeatSoon(); }});
  if (!opened.Ok()) {
    in_.log.Error(
        "the public certificate's store cannot be read; there is no public name this time, and "
        "the bridge prints all the same",
        {{"error", opened.Err()}});
    return;
  }
  names_ = std::move(opened).Value();
}

// Starts from a copy of the keeper's TLS settings and replaces only the choice of certificate. The
// public certificate is tried first with the name the client asked for; when there is none for it,
// the bridge's own authority supplies one. The callback holds both sources, so they live as long
// as the settings do.
http::TlsConfig Pages::secureTLS(const std::shared_ptr<lanca::Keeper>& keeper) const {
  http::TlsConfig tls = *keeper->TLS();
  tls.certificate = [keeper, names = names_](const http::TlsHello& hello) {
    if (names) {
      if (std::shared_ptr<const http::Certificate> named = names->Certificate(hello.server_name)) {
        return named;
      }
    }
    return keeper->GetCertificate(hello);
  };
  return tls;
}

void Pages::alsoOnLoopback6(int port, const http::Handler& handler) {
  base::Result<http::Listener> opened = in_.platform.listen_loopback6(port);
  if (!opened.Ok()) {
    in_.log.Info("the bridge is not listening on the IPv6 loopback address; 127.0.0.1 answers",
                 {{"port", port}, {"reason", opened.Err()}});
    return;
  }
  base::Result<lan::Server> served =
      lan::Serve(gate_->Listener(std::move(opened).Value()), handler, in_.log);
  if (!served.Ok()) {
    in_.log.Info("the bridge is not listening on the IPv6 loopback address; 127.0.0.1 answers",
                 {{"port", port}, {"reason", served.Err()}});
    return;
  }
  // Kept in a member, because a local server would be destroyed on return.
  beside_.push_back(std::move(served).Value());
}

// Nothing here catches an exception, so each body puts its own work inside `guard_.Run`.
void Pages::task(std::function<void()> body) { running_.emplace_back(std::move(body)); }

// Runs as a task of its own: first the trust store, then the firewall. Each half has its own
// guard, so a fault in the first does not keep the second from running.
void Pages::tellThisPC(base::Bytes root, firewall::Ports tcp, firewall::Ports udp) {
  if (!root.empty()) {
    guard_.Run("putting the root certificate into this PC's trust store", [&] {
      {
        base::MutexLock lock(mu_);
        // Written before the attempt, so that this text remains if `trust_root` throws. The lock
        // is released during the call and taken again for the result, so readers of the status
        // need not wait for it.
        root_trust_ = "not in this PC's trust store: the attempt failed";
      }
      TrustOutcome trust = in_.platform.trust_root(root);
      if (!trust.error.Ok()) {
        in_.log.Error(
            "the bridge's root certificate could not be put into this PC's trust store; browsers "
            "on this PC will warn at the encrypted address until it is (root may import /ca.crt "
            "into the trust store, which the service's own account cannot change, or each "
            "browser may import it)",
            {{"error", trust.error.Err()}});
      }
      base::MutexLock lock(mu_);
      root_trusted_ = trust.trusted;
      root_trust_ = std::move(trust.text);
    });
  }
  // Once the pages' side is being stopped, the firewall is left alone.
  if (ctx_.Done()) return;
  guard_.Run("opening this PC's firewall", [&] {
    {
      base::MutexLock lock(mu_);
      firewall_ = "the rule could not be made: the attempt failed";
    }
    FirewallOutcome made = in_.platform.open_firewall(ctx_, tcp, udp);
    // An error that comes after the stop is not logged, since cancelling may be its cause; the
    // outcome's text is kept either way.
    if (!made.error.Ok() && !ctx_.Done()) {
      auto texts = [](const firewall::Ports& ports) {
        std::vector<std::string> out;
        for (int p : ports) out.push_back(std::to_string(p));
        return out;
      };
      in_.log.Error(
          "this PC's firewall was not opened for the shop's pages and other bridges; other "
          "devices cannot reach this bridge until an inbound rule lets these ports in to the "
          "bridge's program on the network the PC is on",
          {{"tcp", texts(tcp)}, {"udp", texts(udp)}, {"error", made.error.Err()}});
    }
    base::MutexLock lock(mu_);
    firewall_ = std::move(made.text);
  });
}

}  // namespace quarnel::pages
