// The peer port's connection gate: private addresses at both ends, and the caps on connections from
// one address and from strangers.
#include "peers/internal/gate.h"

#include "netif/ip.h"
#include "peers/internal/addresses.h"

namespace quarnel::peers {

namespace {

// Holds one counted place for as long as the admission lives. It keeps the sibling answer given at
// entry, so leave undoes the same counts even if the address's standing changes meanwhile.
class Counted : public http::Admission {
 public:
  Counted(std::shared_ptr<Gate> gate, std::string address, bool sibling)
      : gate_(std::move(gate)), address_(std::move(address)), sibling_(sibling) {}
  ~Counted() override { gate_->leave(address_, sibling_); }

 private:
  const std::shared_ptr<Gate> gate_;
  const std::string address_;
  const bool sibling_;
};

}  // namespace

std::optional<bool> Gate::enter(const std::string& address) {
  // Asked before mu_ is taken, so the callback does not run under the gate's lock.
  const bool sibling = sibling_(address);
  base::MutexLock lock(mu_);
  int& open = by_[address];
  if (open >= kPerAddress || (!sibling && others_ >= kTotal)) {
    // The lookup above has just made a zero entry for an unknown address; without this, refused
    // strangers would pile up in the map.
    if (open == 0) by_.erase(address);
    return std::nullopt;
  }
  ++open;
  if (!sibling) ++others_;
  return sibling;
}

void Gate::leave(const std::string& address, bool sibling) {
  base::MutexLock lock(mu_);
  auto it = by_.find(address);
  if (it != by_.end() && --it->second <= 0) by_.erase(it);
  if (!sibling) --others_;
}

http::ConnectionGate Gate::shopOnly() {
  // The returned function and each admission share ownership, so the gate lives as long as either
  // does.
  std::shared_ptr<Gate> self = shared_from_this();
  return [self](const http::Endpoints& ends) -> std::unique_ptr<http::Admission> {
    const std::optional<netif::IPv4> remote = addressOK(ends.remote_host);
    if (!remote || !addressOK(ends.local_host)) return nullptr;
    const std::string address = netif::Dotted(*remote);
    const std::optional<bool> sibling = self->enter(address);
    if (!sibling) return nullptr;
    return std::make_unique<Counted>(self, address, *sibling);
  };
}

}  // namespace quarnel::peers
