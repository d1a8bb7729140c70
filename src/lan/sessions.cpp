// The table of open sealed sessions: their caps per host, unproven and in all, their idle and
// whole-life ends, and proving a session.
#include "lan/internal/sessions.h"

namespace quarnel::lan {

namespace {

// Keeps the open sessions in a map by id under one lock and drops ended ones lazily: add sweeps
// the whole map, get tests the one it finds, and size counts whatever is still there. To make
// room, add evicts the host's least recently used session, then the least recently used unproven
// one. Each session has a lock of its own, taken while the table's is held, so code holding a
// session's lock must not call into the table.
constexpr auto kUnprovenIdle = std::chrono::seconds(30);
constexpr auto kProvenIdle = std::chrono::seconds(600);
constexpr auto kLongest = std::chrono::hours(24);
constexpr std::size_t kPerHost = 4;
constexpr std::size_t kUnproven = 32;
constexpr std::size_t kAll = 256;

}  // namespace

bool Session::isProven() const {
  base::MutexLock lock(mu_);
  return proven_;
}

base::SteadyTime Session::lastUse() const {
  base::MutexLock lock(mu_);
  return used_;
}

void Session::prove() {
  base::MutexLock lock(mu_);
  proven_ = true;
}

bool ended(const Session& session, base::SteadyTime now) {
  const base::Duration idle = session.isProven() ? kProvenIdle : kUnprovenIdle;
  // Both limits are inclusive: an unproven session last used exactly 30 seconds ago has ended, and
  // a proven one in steady use still ends 24 hours after it was made.
  return now - session.lastUse() >= idle || now - session.Made() >= kLongest;
}

bool Sessions::add(std::shared_ptr<Session> session) {
  base::MutexLock lock(mu_);
  const base::SteadyTime now = steady_();
  std::size_t of_host = 0;
  std::size_t unproven = 0;
  const Session* host_oldest = nullptr;
  const Session* unproven_oldest = nullptr;
  base::SteadyTime host_used{};
  base::SteadyTime unproven_used{};
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    const Session& s = *it->second;
    if (ended(s, now)) {
      it = by_id_.erase(it);
      continue;
    }
    const base::SteadyTime used = s.lastUse();
    if (s.Address() == session->Address()) {
      ++of_host;
      if (host_oldest == nullptr || used < host_used) {
        host_oldest = &s;
        host_used = used;
      }
    }
    if (!s.isProven()) {
      ++unproven;
      if (unproven_oldest == nullptr || used < unproven_used) {
        unproven_oldest = &s;
        unproven_used = used;
      }
    }
    ++it;
  }
  if (of_host >= kPerHost && host_oldest != nullptr) {
    // One session can be the oldest in both counts. Erasing it frees both places, so 32 unproven
    // become 31, and the pointer is cleared because it would dangle.
    if (host_oldest == unproven_oldest) {
      unproven_oldest = nullptr;
      --unproven;
    }
    by_id_.erase(std::string(host_oldest->Id()));
  }
  if ((unproven >= kUnproven || by_id_.size() >= kAll) && unproven_oldest != nullptr) {
    by_id_.erase(std::string(unproven_oldest->Id()));
  }
  // Still full here means all 256 are proven, and those are not evicted for another host's
  // newcomer.
  if (by_id_.size() >= kAll) return false;
  by_id_.emplace(session->Id(), std::move(session));
  return true;
}

std::shared_ptr<Session> Sessions::get(const std::string& id) {
  base::MutexLock lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  if (ended(*it->second, steady_())) {
    by_id_.erase(it);
    return nullptr;
  }
  return it->second;
}

std::size_t Sessions::size() const {
  base::MutexLock lock(mu_);
  return by_id_.size();
}

}  // namespace quarnel::lan
