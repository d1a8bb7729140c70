// The link state under its lock: read by any task, set by the loop, with `since` moved only when
// the link word changes.
#include "uplink/link_state.h"

#include <utility>

namespace quarnel::uplink {

LinkState::LinkState(base::WallTime now) : state_{kStarting, "", now} {}

State LinkState::Get() const {
  base::MutexLock lock(mu_);
  return state_;
}

void LinkState::Set(const uplink::Link& link, std::string detail, base::WallTime now) {
  base::MutexLock lock(mu_);
  if (link != state_.link) state_.since = now;
  state_.link = link;
  state_.detail = std::move(detail);
}

}  // namespace quarnel::uplink
