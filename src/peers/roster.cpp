// The roster's records: lookups, the reports read from them, what a call tells of a sibling and
// what this bridge's own stops do to the counts (the rules of one record are in lives.cpp); and
// the messages said once.
#include "peers/internal/roster.h"

#include <algorithm>

#include "peers/internal/addresses.h"
#include "peers/internal/call.h"
#include "peers/internal/lives.h"

namespace quarnel::peers {

namespace {

// After a ticket it did not take the sibling rests: no ticket is offered to it meanwhile.
constexpr base::Duration kRest = std::chrono::seconds(2);

// Why a call failed with `err`, as the tick says it of a sibling that cannot be called. A call
// turned away by a sibling that never answered this bridge is quiet at a shop's start, which such
// refusals outlast only when the sibling's list does not name this bridge with its key.
std::string causeOf(const base::Error* err) {
  if (err == nullptr) return "";
  if (base::As<NotYetKnown>(*err) == nullptr) return err->Text();
  return "it turns this bridge away and never answered it, as a sibling whose siblings list does "
         "not name this bridge with its key does: " +
         err->Text();
}

}  // namespace

std::vector<Target> targetsOf(const SibState& s) {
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

void Once::sayOnce(const std::string& key, std::string_view message,
                   std::initializer_list<base::Attr> attrs) {
  {
    base::MutexLock lock(mu_);
    if (!said_.insert(key).second) return;
  }
  log_.Warn(message, attrs);
}

bool Once::forget(const std::string& key) {
  base::MutexLock lock(mu_);
  return said_.erase(key) > 0;
}

SibPtr Roster::find(std::string_view id) const {
  auto it = siblings_.find(id);
  return it == siblings_.end() ? nullptr : it->second;
}

bool Roster::current(const SibPtr& s) const {
  auto it = siblings_.find(s->id);
  return it != siblings_.end() && it->second == s;
}

std::vector<SibPtr> Roster::inOrder() const {
  std::vector<SibPtr> out;
  for (const std::string& id : order_) out.push_back(siblings_.at(id));
  return out;
}

bool Roster::resting(const std::string& id, base::SteadyTime now) const {
  const auto rest = resting_.find(id);
  return rest != resting_.end() && rest->second > now;
}

void Roster::rest(const std::string& id) {
  const base::SteadyTime until = b_.steady() + kRest;
  base::MutexLock lock(mu);
  resting_[id] = until;
}

std::vector<std::string> Roster::ids() {
  base::MutexLock lock(mu);
  return order_;
}

std::vector<std::string> Roster::named() {
  base::MutexLock lock(mu);
  return named_;
}

std::vector<std::string> Roster::printerIds() {
  base::MutexLock lock(mu);
  std::vector<std::string> out;
  for (const SibPtr& s : inOrder()) {
    for (const Printer& p : state(s).info.printers) out.push_back(p.id);
  }
  return out;
}

std::vector<Heard> Roster::report() {
  const base::SteadyTime now = b_.steady();
  base::MutexLock lock(mu);
  std::vector<Heard> out;
  for (const SibPtr& p : inOrder()) {
    const SibState& s = state(p);
    out.push_back({p->id, s.info.name, s.info.role, s.info.rank, isHeard(s, now), s.last_heard_at,
                   standsIn(s)});
  }
  return out;
}

bool Roster::replayable(std::string_view id) {
  const base::SteadyTime now = b_.steady();
  if (listensAfterStop(stops_)) return false;
  base::MutexLock lock(mu);
  const SibPtr s = find(id);
  return s != nullptr && !isHeard(state(s), now) && now - silentFrom(state(s)) >= kReplayAfter;
}

void Roster::closeIdle() {
  base::MutexLock lock(mu);
  for (const auto& [id, s] : siblings_) s->client->CloseIdle();
}

void Roster::heardFrom(const SibPtr& s) {
  stops_.Look();
  const base::SteadyTime now = b_.steady();
  const base::WallTime wall = b_.now();
  bool newly = false;
  std::string name;
  {
    base::MutexLock lock(mu);
    if (!current(s)) return;
    countAgainAfterStops(now);
    newly = markHeard(state(s), now, wall, false);
    name = state(s).info.name;
  }
  if (!newly) return;
  b_.log.Info("a sibling is heard", {{"sibling", name}});
  if (b_.config.changed) b_.config.changed();
}

void Roster::reached(const SibPtr& s) {
  base::MutexLock lock(mu);
  callAnswered(state(s));
}

bool Roster::failed(const SibPtr& s, base::SteadyTime began, const base::Error* err) {
  // A call that ends only after a stop of this bridge's own says nothing of the sibling.
  stops_.Look();
  const base::SteadyTime now = b_.steady();
  const std::string cause = causeOf(err);
  base::MutexLock lock(mu);
  countAgainAfterStops(now);
  return callFailed(state(s), began, now, cause);
}

void Roster::countAgainAfterStops(base::SteadyTime now) {
  const std::uint64_t seen = stops_.Seen();
  if (seen == stops_counted_) return;
  stops_counted_ = seen;
  for (const auto& [id, s] : siblings_) countAgain(state(s), now);
}

void Roster::answered(const SibPtr& s) {
  heardFrom(s);
  reached(s);
}

std::string Roster::nameOf(const SibPtr& s) {
  base::MutexLock lock(mu);
  return state(s).info.name;
}

bool Roster::isSiblingAddress(std::string_view host) {
  const std::optional<netif::IPv4> ip = addressOK(host);
  if (!ip) return false;
  const std::string dotted = netif::Dotted(*ip);
  base::MutexLock lock(mu);
  for (const auto& [id, s] : siblings_) {
    for (const Target& t : targetsOf(state(s))) {
      if (t.host == dotted) return true;
    }
  }
  return false;
}

SibPtr Roster::siblingByKey(const crypto::PublicKey& key) {
  base::MutexLock lock(mu);
  SibPtr found;
  // Every key is compared, so the time taken tells nothing of which one matched.
  for (const auto& [id, s] : siblings_) {
    if (crypto::SameBytes(s->key, key) && found == nullptr) found = s;
  }
  return found;
}

}  // namespace quarnel::peers
