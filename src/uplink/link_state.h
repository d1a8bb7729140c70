// The uplink's link state, as the status document and the pages' status read it.
//
// `LinkState` holds one `State` under its own lock: the loop replaces it after every round,
// any task may copy it. `since` moves only when the link word changes, so a run of failures
// keeps the time of the first.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/mutex.h"

namespace quarnel::uplink {

// "starting", "connected", "offline" or "rejected".
using Link = std::string;
inline constexpr char kStarting[] = "starting";
inline constexpr char kConnected[] = "connected";
inline constexpr char kOffline[] = "offline";
inline constexpr char kRejected[] = "rejected";

struct State {
  uplink::Link link = kStarting;
  // Empty when connected; the failure's text when offline; a fixed sentence when throttled or
  // rejected.
  std::string detail;
  base::WallTime since = base::kZeroTime;  // when `link` last changed

  bool operator==(const State&) const = default;
};

class LinkState {
 public:
  // "starting" with an empty detail since `now`.
  explicit LinkState(base::WallTime now);

  State Get() const;
  // Replaces link and detail; `since` becomes `now` only when the link word changes.
  void Set(const uplink::Link& link, std::string detail, base::WallTime now);

 private:
  mutable base::Mutex mu_;
  State state_ GUARDED_BY(mu_);
};

}  // namespace quarnel::uplink
