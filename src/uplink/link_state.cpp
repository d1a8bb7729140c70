#include "uplink/link_state.h"

#include <utility>

namespace quarnel::uplink {

LinkState::LinkState(base::TimePoint now) { state_.Since = now; }

State LinkState::Get() const {
  std::lock_guard lock(mu_);
  return state_;
}

void LinkState::Set(const uplink::Link& link, std::string detail, base::TimePoint now) {
  std::lock_guard lock(mu_);
  if (link != state_.Link) state_.Since = now;
  state_.Link = link;
  state_.Detail = std::move(detail);
}

}  // namespace quarnel::uplink
