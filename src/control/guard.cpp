// The control channel's guard: the X-Quarnel-Control token compared in constant time, no Origin,
// and the Host byte for byte the listener's own address.
#include "control/guard.h"

#include "crypto/same_bytes.h"

namespace quarnel::control {

bool guardPasses(const http::Headers& headers, std::string_view token,
                 std::string_view listener_address) {
  const std::string& control = headers.Get(kControlHeader);
  if (control.empty()) return false;
  if (!token.empty() && !crypto::SameBytes(control, token)) return false;
  if (!headers.Get("Origin").empty()) return false;
  return headers.Get("Host") == listener_address;
}

}  // namespace quarnel::control
