// The connection gate of the pages' listeners: admitting a connection under the total and
// per-address caps, and counting it out once when it closes.
#include "lan/listeners.h"

namespace quarnel::lan {

std::shared_ptr<Gate> NewGate(int total, int per_address) {
  return std::make_shared<Gate>(total, per_address);
}

Gated Gate::Listener(http::Listener listener) {
  return Gated{std::move(listener), shared_from_this()};
}

std::unique_ptr<http::Admission> Gate::Admit(const std::string& remote_host) {
  {
    base::MutexLock lock(mu_);
    auto it = by_.find(remote_host);
    const int from = it == by_.end() ? 0 : it->second;
    if (open_ >= total_ || from >= per_address_) return nullptr;
    ++open_;
    ++by_[remote_host];
  }
  return std::make_unique<Counted>(shared_from_this(), remote_host);
}

void Gate::leave(const std::string& remote_host) {
  base::MutexLock lock(mu_);
  --open_;
  auto it = by_.find(remote_host);
  if (it != by_.end() && --it->second < 1) by_.erase(it);
}

int Gate::Open() const {
  base::MutexLock lock(mu_);
  return open_;
}

int Gate::OpenFrom(const std::string& remote_host) const {
  base::MutexLock lock(mu_);
  auto it = by_.find(remote_host);
  return it == by_.end() ? 0 : it->second;
}

void Counted::Release() {
  // Closed from several places at once, the connection still leaves the gate once.
  if (!released_.exchange(true)) gate_->leave(remote_host_);
}

}  // namespace quarnel::lan
