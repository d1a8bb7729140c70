#include "peers/node.h"

#include "base/time_text.h"
#include "peers/internal/addresses.h"
#include "peers/internal/certificate.h"
#include "peers/internal/client.h"
#include "peers/internal/sib.h"

namespace quarnel::peers {

namespace {

// Steady time as a time point of the node's one type; only differences of it mean anything.
base::TimePoint steadyTime() {
  return base::TimePoint(std::chrono::duration_cast<base::Duration>(
      std::chrono::steady_clock::now().time_since_epoch()));
}

}  // namespace

base::Result<std::unique_ptr<Node>> Node::New(Config config, Options options) {
  base::Logger log = config.log ? *config.log : base::Logger();
  auto made = [&]() -> base::Result<std::pair<std::shared_ptr<const PeerCertificate>,
                                              std::shared_ptr<ClientTls>>> {
    QUARNEL_ASSIGN_OR_RETURN(auto cert, certificate(config.bridge_id, config.key,
                                                  options.now ? options.now() : base::Clock::now()));
    QUARNEL_ASSIGN_OR_RETURN(auto tls, clientTls(*cert));
    return std::make_pair(std::move(cert), std::move(tls));
  }();
  if (!made.Ok()) {
    return base::Wrap(made.Err(), "the peer certificate could not be made from the pairing key");
  }
  std::unique_ptr<Node> node(new Node(std::move(config), std::move(options), std::move(log)));
  node->cert_ = std::move(made->first);
  node->client_tls_ = std::move(made->second);
  return node;
}

Node::Node(Config config, Options options, base::Logger log)
    : config_(std::move(config)),
      log_(std::move(log)),
      now_(options.now ? options.now : base::SystemNow()),
      steady_(options.steady ? std::move(options.steady)
              : options.now  ? std::move(options.now)
                             : base::NowFn([] { return steadyTime(); })),
      broadcasts_(options.broadcasts
                      ? std::move(options.broadcasts)
                      : std::function<std::vector<netif::IPv4>()>([] { return subnetBroadcasts(); })),
      copied_(config_.copied) {}

// Tasks started by a tick without the loop (the tests' ticks) end before the table they use.
Node::~Node() { working_.WaitAll(); }

void Node::Open(std::optional<http::Listener> tcp, std::optional<UdpSocket> udp,
                std::string reason) {
  base::MutexLock lock(mu_);
  if (tcp) {
    port_ = tcp->Port();
    reason.clear();
  } else if (reason.empty()) {
    reason = "the peer port is not open";
  }
  listened_ = std::move(reason);
  tcp_ = std::move(tcp);
  if (udp) udp_ = std::make_shared<UdpSocket>(std::move(*udp));
}

void Node::SetCopied(std::function<void(const std::vector<std::string>&)> copied) {
  base::MutexLock lock(mu_);
  copied_ = std::move(copied);
}

int Node::Port() {
  base::MutexLock lock(mu_);
  return port_;
}

ListeningState Node::Listening() {
  base::MutexLock lock(mu_);
  return {port_, listened_};
}

std::vector<Heard> Node::Report() {
  const base::TimePoint now = steady_();
  base::MutexLock lock(mu_);
  std::vector<Heard> out;
  for (const std::string& id : order_) {
    const Sib& s = *siblings_.at(id);
    out.push_back({s.id, s.info.name, s.info.role, s.info.rank, isHeard(s, now), s.last_heard_at,
                   s.standing || s.unreachable});
  }
  return out;
}

bool Node::Replayable(std::string_view sibling_id) {
  const base::TimePoint now = steady_();
  base::MutexLock lock(mu_);
  auto it = siblings_.find(sibling_id);
  if (it == siblings_.end()) return false;
  const Sib& s = *it->second;
  return !isHeard(s, now) && now - silentFrom(s) >= kReplayAfter;
}

std::vector<std::string> Node::SiblingPrinters() {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const std::string& id : order_) {
    for (const Printer& p : siblings_.at(id)->info.printers) out.push_back(p.id);
  }
  return out;
}

std::vector<std::string> Node::SiblingIDs() {
  base::MutexLock lock(mu_);
  return order_;
}

void Node::Nudge() { pokes_.Notify(); }

bool Node::isHeard(const Sib& s, base::TimePoint now) const {
  return !base::IsZero(s.last_heard) && now - s.last_heard < kHeardWithin;
}

base::TimePoint Node::silentFrom(const Sib& s) const {
  return base::IsZero(s.last_heard) ? s.known : s.last_heard + kHeardWithin;
}

bool Node::heard(Sib& s, base::TimePoint now, base::TimePoint wall) {
  if (now > s.last_heard) {
    s.last_heard = now;
    s.last_heard_at = wall;
  }
  if (!base::IsZero(s.heard_since)) return false;
  s.heard_since = now;
  return true;
}

void Node::heardFrom(const SibPtr& s) {
  bool newly = false;
  std::string name;
  {
    base::MutexLock lock(mu_);
    auto it = siblings_.find(s->id);
    if (it == siblings_.end() || it->second != s) return;
    newly = heard(*s, steady_(), now_());
    name = s->info.name;
  }
  if (!newly) return;
  log_.Info("a sibling is heard", {{"sibling", name}});
  if (config_.changed) config_.changed();
}

void Node::reached(const SibPtr& s) {
  base::MutexLock lock(mu_);
  s->failing_since = base::kZeroTime;
  // The stretch of failures ends: the next unanswered receipt question is said again.
  said_.erase(receiptKey(s->id));
}

void Node::failed(const SibPtr& s) {
  const base::TimePoint now = steady_();
  base::MutexLock lock(mu_);
  // Only calls that fail while the sibling is heard make it unreachable: those made while it
  // was silent say nothing of whether it can be called once it is back.
  if (base::IsZero(s->failing_since) && isHeard(*s, now)) s->failing_since = now;
}

std::string Node::nameOf(const SibPtr& s) {
  base::MutexLock lock(mu_);
  return s->info.name;
}

void Node::sayOnce(const std::string& key, std::string_view message,
                   std::initializer_list<base::Attr> attrs) {
  {
    base::MutexLock lock(mu_);
    if (!said_.insert(key).second) return;
  }
  log_.Warn(message, attrs);
}

bool Node::forget(const std::string& key) {
  base::MutexLock lock(mu_);
  return said_.erase(key) > 0;
}

std::vector<Node::Target> Node::targets(const Sib& s) const {
  constexpr std::size_t kMaxTargets = 8;
  const int port = s.announced_port > 0 ? static_cast<int>(s.announced_port)
                                        : s.info.peer_port.value_or(kDefaultPeerPort);
  std::vector<const std::string*> candidates = {&s.dialed, &s.source};
  for (const std::string& a : s.announced) candidates.push_back(&a);
  for (const std::string& a : s.info.addresses) candidates.push_back(&a);
  std::vector<Target> out;
  for (const std::string* c : candidates) {
    const std::optional<netif::IPv4> ip = addressOK(*c);
    if (!ip) continue;
    Target t{netif::Dotted(*ip), port};
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
    if (out.size() == kMaxTargets) break;
  }
  return out;
}

bool Node::isSiblingAddress(std::string_view host) {
  const std::optional<netif::IPv4> ip = addressOK(host);
  if (!ip) return false;
  const std::string dotted = netif::Dotted(*ip);
  base::MutexLock lock(mu_);
  for (const auto& [id, s] : siblings_) {
    for (const Target& t : targets(*s)) {
      if (t.host == dotted) return true;
    }
  }
  return false;
}

Node::SibPtr Node::siblingByKey(const crypto::PublicKey& key) {
  base::MutexLock lock(mu_);
  SibPtr found;
  // Every key is compared, so the time taken tells nothing of which one matched.
  for (const auto& [id, s] : siblings_) {
    if (crypto::SameBytes(s->key, key) && found == nullptr) found = s;
  }
  return found;
}

std::shared_ptr<const http::TlsConfig> Node::serverTls() {
  auto config = std::make_shared<http::TlsConfig>();
  std::shared_ptr<const http::Certificate> tls = cert_->tls;
  config->certificate = [tls](const http::TlsHello&) { return tls; };
  config->min_version = http::TlsVersion::kTls13;
  // Runs before the client has proved that it holds the key: it only refuses; who called is
  // read again from the finished connection.
  config->verify_client = [this](const std::vector<base::Bytes>& chain) -> base::Status {
    QUARNEL_ASSIGN_OR_RETURN(const crypto::PublicKey key, keyOf(chain));
    if (siblingByKey(key) == nullptr) return base::Error("this certificate's key is not a sibling's");
    return base::OkStatus();
  };
  return config;
}

void WriteHeard(base::JsonWriter& w, const Heard& h) {
  w.BeginObject().Key("id").String(h.id).Key("name").String(h.name);
  if (!h.role.empty()) w.Key("role").String(h.role);
  if (h.rank) w.Key("rank").Int(*h.rank);
  w.Key("heard").Bool(h.heard).Key("lastHeardAt");
  w.String(base::IsZero(h.last_heard) ? base::FormatRfc3339Utc(h.last_heard)
                                      : base::FormatRfc3339Local(h.last_heard));
  w.Key("standingIn").Bool(h.standing_in).EndObject();
}

base::Result<http::PortSetting> PortSetting() { return http::Port(kPeerPortVar, kDefaultPeerPort); }

base::Result<PeerSockets> Listen(int port) {
  auto tcp = http::Listener::Listen("0.0.0.0:" + std::to_string(port));
  if (!tcp.Ok()) return tcp.Err();
  auto udp = UdpSocket::Open(tcp->Port());
  if (!udp.Ok()) return udp.Err();
  return PeerSockets{std::move(*tcp), std::move(*udp)};
}

}  // namespace quarnel::peers
