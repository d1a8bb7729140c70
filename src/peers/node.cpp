// Making, opening and starting the sibling node over its parts, what it reports of the siblings to
// the uplink, the status document and the pages, and the peer port's setting and sockets.
#include "peers/node.h"

#include "base/time_text.h"
#include "peers/internal/addresses.h"
#include "peers/internal/announcer.h"
#include "peers/internal/asker.h"
#include "peers/internal/basics.h"
#include "peers/internal/calls.h"
#include "peers/internal/certificate.h"
#include "peers/internal/client.h"
#include "peers/internal/opened_port.h"
#include "peers/internal/own_stops.h"
#include "peers/internal/peer_server.h"
#include "peers/internal/pulls.h"
#include "peers/internal/receiver.h"
#include "peers/internal/relay.h"
#include "peers/internal/roster.h"
#include "peers/internal/tasks.h"
#include "peers/internal/uplink_roles.h"
#include "uplink/uplink.h"

namespace quarnel::peers {

namespace {

// A test's steady clock stands for the boot clock too, unless the test gives one of its own.
base::BootNowFn bootOf(const Options& options) {
  // The order of these checks decides which clock wins: a boot clock that was given comes first,
  // then the real one when no steady clock was given, and only then one derived from the steady
  // clock.
  if (options.boot) return options.boot;
  if (!options.steady) return [] { return base::BootClock::now(); };
  // The steady function is copied into the closure, so the result does not depend on the options
  // living on. The count since the epoch is carried over unchanged: a steady time of 5 s reads as
  // a boot time of 5 s.
  return [steady = options.steady] { return base::BootTime(steady().time_since_epoch()); };
}

}  // namespace

// Everything that can fail is done here before a node exists, as a constructor cannot return an
// error. On failure the caller gets the error, wrapped with its context, and no half-built node.
base::Result<std::unique_ptr<Node>> Node::New(Config config, Options options) {
  base::Logger log = config.log ? *config.log : base::Logger();
  auto made =
      [&]() -> base::Result<
                std::pair<std::shared_ptr<const PeerCertificate>, std::shared_ptr<ClientTls>>> {
    // The certificate is made first because the client's TLS is built from it. Either failure
    // leaves the lambda at once. A clock given in the options also sets the time the certificate
    // is made for.
    QUARNEL_ASSIGN_OR_RETURN(auto cert,
                             certificate(config.bridge_id, config.key,
                                         options.now ? options.now() : base::WallClock::now()));
    QUARNEL_ASSIGN_OR_RETURN(auto tls, clientTls(*cert));
    return std::make_pair(std::move(cert), std::move(tls));
  }();
  if (!made.Ok()) {
    return base::Wrap(made.Err(), "the peer certificate could not be made from the pairing key");
  }
  return std::unique_ptr<Node>(new Node(std::move(config), std::move(options), std::move(log),
                                        std::move(made->first), std::move(made->second)));
}

// Returns null when the node could not be made, so the caller must check before use. A port that
// could not be opened is not such a failure: the node is still returned, and only a warning is
// logged.
std::unique_ptr<Node> Node::Start(Config config, Options options, PeerPort port) {
  // Copied out before the config is moved into New, since the failure below still has to be
  // logged.
  const base::Logger log = config.log ? *config.log : base::Logger();
  base::Result<std::unique_ptr<Node>> made = New(std::move(config), std::move(options));
  if (!made.Ok()) {
    log.Error("this bridge cannot take part among the shop's other bridges; it prints all the same",
              {{"error", made.Err()}});
    return nullptr;
  }
  std::unique_ptr<Node> node = std::move(made).Value();
  // Must come before Listening is read below, which reports what was stored here.
  node->Open(std::move(port.tcp), std::move(port.udp), port.reason);
  // An empty reason is what marks the port as open. Any text there means it is not listening, and
  // goes into the warning.
  if (const ListeningState l = node->Listening(); !l.reason.empty()) {
    log.Warn(
        "the bridge is not listening for the shop's other bridges; they stand in for it when it "
        "is needed, and it prints all the same",
        {{"reason", l.reason}});
  } else {
    log.Info("the bridge is listening for the shop's other bridges", {{"port", l.port}});
  }
  return node;
}

// Parts hold references to one another, so each must be built after those it is given. C++ builds
// members in the order the class declares them, not in the order listed here, so a new part needs
// the right place in the header too. The clocks are copied rather than moved out of the options,
// because bootOf still reads the steady one after basics_ is built.
Node::Node(Config config, Options options, base::Logger log,
           std::shared_ptr<const PeerCertificate> cert, std::shared_ptr<ClientTls> client_tls)
    : basics_(new Basics{.config = std::move(config),
                         .log = std::move(log),
                         .now = options.now ? options.now : base::WallNow(),
                         .steady = options.steady ? options.steady : base::SteadyNow(),
                         .calls = options.calls}),
      opened_(std::make_unique<OpenedPort>()),
      once_(std::make_unique<Once>(basics_->log)),
      stops_(watchOwnStops(*basics_, bootOf(options))),
      roster_(std::make_unique<Roster>(*basics_, *once_, *stops_, std::move(client_tls))),
      calls_(std::make_unique<Calls>(*roster_)),
      pulls_(std::make_unique<Pulls>(*basics_, *roster_, *calls_, *once_)),
      relay_(std::make_unique<Relay>(*basics_, *roster_, *calls_, *once_)),
      asker_(std::make_unique<Asker>(*basics_, *roster_, *calls_)),
      announcer_(std::make_unique<Announcer>(
          *basics_, *roster_, *once_,
          options.broadcasts
              ? std::move(options.broadcasts)
              : std::function<std::vector<netif::IPv4>()>([] { return subnetBroadcasts(); }))),
      receiver_(std::make_unique<Receiver>(*basics_, *roster_, *once_, pokes_)),
      server_(std::make_unique<PeerServer>(*basics_, *roster_, std::move(cert))),
      uplink_(std::make_unique<UplinkRoles>(*roster_, *relay_, *opened_)),
      working_(std::make_unique<Tasks>()) {}

// Tasks started by a tick without the loop (the tests' ticks) end before the parts they use.
Node::~Node() { working_->WaitAll(); }

// Either socket may be absent; the reason then tells why, and Listening hands it on.
void Node::Open(std::optional<http::Listener> tcp, std::optional<UdpSocket> udp,
                std::string reason) {
  opened_->open(std::move(tcp), std::move(udp), std::move(reason));
  // The watch runs from here, before the uplink can set the siblings (it restores the last sync's
  // as it starts) and before the loop: a stop in between is seen too, the start's work is none.
  stops_->StartWatching();
}

void Node::SetCopied(std::function<void(const std::vector<std::string>&)> copied) {
  pulls_->setCopied(std::move(copied));
}

// Both hooks point to one object that the node keeps owning, so the hooks must not be used once
// the node is gone.
void Node::BindUplink(uplink::UplinkHooks& hooks) {
  hooks.peers = uplink_.get();
  hooks.siblings = uplink_.get();
}

int Node::Port() { return opened_->port(); }

ListeningState Node::Listening() { return opened_->listening(); }

std::vector<Heard> Node::Report() { return roster_->report(); }

// The listening state and the siblings are captured when this is called, not when the JSON is
// written. The returned writer therefore never touches the node, and both sibling lists below come
// from the same moment.
base::JsonPart Node::Status(std::map<std::string, printers::Health> borrowed) {
  return [listening = Listening(), report = Report(),
          borrowed = std::move(borrowed)](base::JsonWriter& w) {
    w.BeginObject();
    // Port 0 means there is no port to show, so the key is left out.
    if (listening.port != 0) w.Key("listening").Int(listening.port);
    if (!listening.reason.empty()) w.Key("notListening").String(listening.reason);
    w.Key("siblings").BeginArray();
    for (const Heard& h : report) WriteHeard(w, h);
    w.EndArray();
    // Names only, picked from the same report: with A standing in and B not, siblings holds both
    // and this holds just A. The array is written even when empty, unlike printers below.
    w.Key("standingIn").BeginArray();
    for (const Heard& h : report) {
      if (h.standing_in) w.String(h.name);
    }
    w.EndArray();
    if (!borrowed.empty()) {
      w.Key("printers").BeginObject();
      for (const auto& [id, health] : borrowed) {
        w.Key(id);
        printers::WriteHealth(w, health);
      }
      w.EndObject();
    }
    w.EndObject();
  };
}

bool Node::Replayable(std::string_view sibling_id) { return roster_->replayable(sibling_id); }

std::vector<std::string> Node::SiblingPrinters() { return roster_->printerIds(); }

std::vector<std::string> Node::SiblingIDs() { return roster_->ids(); }

// Goes through the same object the uplink is bound to, so siblings set by hand and by the uplink
// take one path.
void Node::SetSiblings(const std::vector<Sibling>& siblings) { uplink_->setSiblings(siblings); }

// The receiver was given this same pokes_ when it was built, which is how a nudge reaches it.
void Node::Nudge() { pokes_.Notify(); }

std::optional<base::Bytes> Node::AskReceipt(const base::Context& ctx, std::string_view key) {
  return asker_->ask(ctx, key);
}

void WriteHeard(base::JsonWriter& w, const Heard& h) {
  w.BeginObject().Key("id").String(h.id).Key("name").String(h.name);
  if (!h.role.empty()) w.Key("role").String(h.role);
  // Tested for presence, not value, so a rank of 0 is still written.
  if (h.rank) w.Key("rank").Int(*h.rank);
  w.Key("heard").Bool(h.heard).Key("lastHeardAt");
  // A zero time stands for no time at all. Written in UTC it gives the same text in whichever time
  // zone the bridge runs, where local time would shift it by the zone's offset.
  w.String(base::IsZero(h.last_heard) ? base::FormatRfc3339Utc(h.last_heard)
                                      : base::FormatRfc3339Local(h.last_heard));
  w.Key("standingIn").Bool(h.standing_in).EndObject();
}

base::Result<http::PortSetting> PortSetting() { return http::Port(kPeerPortVar, kDefaultPeerPort); }

// Gives both sockets or an error, never one alone: if UDP fails, the TCP listener is dropped on
// return.
base::Result<PeerSockets> Listen(int port) {
  auto tcp = http::Listener::Listen("0.0.0.0:" + std::to_string(port));
  if (!tcp.Ok()) return tcp.Err();
  // Uses the port TCP really got, not the one asked for. With port 0 the system picks one, say
  // 50123, and UDP must then open on 50123 as well for both to share a number.
  auto udp = UdpSocket::Open(tcp->Port());
  if (!udp.Ok()) return udp.Err();
  return PeerSockets{std::move(*tcp), std::move(*udp)};
}

}  // namespace quarnel::peers
