// The time limits of each call this bridge makes to a sibling. The node gives every sibling's
// client the same ones; a test gives shorter ones so that it need not wait out a sibling that
// never answers. A plain value: any thread.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace quarnel::peers {

struct CallLimits {
  // The TLS handshake of a new connection.
  base::Duration handshake = std::chrono::seconds(5);
  // From the request's last byte to the answer's head.
  base::Duration head = std::chrono::seconds(10);
  // The whole call, dialling included.
  base::Duration call = std::chrono::seconds(15);
};

}  // namespace quarnel::peers
