// The roster's records: lookups, the reports read from them, and what a call tells of a
// sibling; with the pure rules of one record and the messages said once.
#include "peers/internal/roster.h"

#include <algorithm>

#include "peers/internal/addresses.h"

namespace quarnel::peers {

namespace {

// After a call that got no answer the sibling rests: neither tickets nor receipt questions go
// to it meanwhile.
constexpr base::Duration kRest = std::chrono::seconds(2);

// Siblings announce every 2 seconds: a gap this long between two that arrive is more than one
// lost on the way. The sibling, or the way to it, was away.
constexpr base::Duration kAwayAfter = std::chrono::seconds(5);

// Back at `now`, away since `away_since` (its last announcement before the gap or the restart,
// or when it was last heard before a silence): the failures of calls made while it was away
// end. The failing time goes on when a call made before, while it still announced, failed, also
// when that call ended only after (a dial times out in seconds): so one that restarts every few
// seconds while its calls fail is taken as unreachable all the same. One already taken as
// unreachable stays so until a call works, which its pulls soon try: the failures that made it
// so came while it was heard.
void back(SibState& s, base::SteadyTime away_since, base::SteadyTime now) {
  s.back_at = now;
  if (!s.unreachable && s.failing_began > away_since) s.failing_since = base::kZeroSteadyTime;
}

}  // namespace

bool isHeard(const SibState& s, base::SteadyTime now) {
  return !base::IsZero(s.last_heard) && now - s.last_heard < kHeardWithin;
}

base::SteadyTime silentFrom(const SibState& s) {
  return base::IsZero(s.last_heard) ? s.known : s.last_heard + kHeardWithin;
}

bool markHeard(SibState& s, base::SteadyTime now, base::WallTime wall) {
  const base::SteadyTime heard_before = s.last_heard;
  if (now > s.last_heard) {
    s.last_heard = now;
    s.last_heard_at = wall;
  }
  if (!base::IsZero(s.heard_since)) return false;
  s.heard_since = now;
  back(s, heard_before, now);
  return true;
}

void markAnnounced(SibState& s, std::uint64_t seq, base::SteadyTime now) {
  if (base::IsZero(s.announced_at) || !s.seq_seen) return;
  const base::Duration gap = now - s.announced_at;
  // A bridge that starts numbers its announcements past all it sent before, from the clock's
  // milliseconds: far more than one a second since the last.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(gap).count();
  const std::uint64_t at_most = 2 + static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0));
  if (gap >= kAwayAfter || seq - s.last_seq > at_most) back(s, s.announced_at, now);
}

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
                   s.standing || s.unreachable});
  }
  return out;
}

bool Roster::replayable(std::string_view id) {
  const base::SteadyTime now = b_.steady();
  if (stops_.listening()) return false;
  base::MutexLock lock(mu);
  const SibPtr s = find(id);
  return s != nullptr && !isHeard(state(s), now) && now - silentFrom(state(s)) >= kReplayAfter;
}

void Roster::closeIdle() {
  base::MutexLock lock(mu);
  for (const auto& [id, s] : siblings_) s->client->CloseIdle();
}

void Roster::heardFrom(const SibPtr& s) {
  const base::SteadyTime now = b_.steady();
  const base::WallTime wall = b_.now();
  bool newly = false;
  std::string name;
  {
    base::MutexLock lock(mu);
    if (!current(s)) return;
    newly = markHeard(state(s), now, wall);
    name = state(s).info.name;
  }
  if (!newly) return;
  b_.log.Info("a sibling is heard", {{"sibling", name}});
  if (b_.config.changed) b_.config.changed();
}

void Roster::reached(const SibPtr& s) {
  {
    base::MutexLock lock(mu);
    state(s).failing_since = base::kZeroSteadyTime;
  }
  // The stretch of failures ends: the next unanswered receipt question is said again.
  once_.forget(receiptKey(s->id));
}

void Roster::failed(const SibPtr& s, base::SteadyTime began) {
  const base::SteadyTime now = b_.steady();
  base::MutexLock lock(mu);
  // Only calls that fail while the sibling is heard, and that began since it was last back,
  // make it unreachable: those made while it was silent, stopped or away say nothing of whether
  // it can be called once it is back.
  SibState& known = state(s);
  if (!isHeard(known, now) || began < known.back_at) return;
  if (base::IsZero(known.failing_since)) {
    known.failing_since = now;
    known.failing_began = began;
  } else {
    known.failing_began = std::min(known.failing_began, began);
  }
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
