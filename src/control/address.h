// Control addresses: "host:port" split as the network's own splitter does, and the rule that
// the channel listens on loopback only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::control {

struct HostPort {
  std::string host;  // without brackets: "127.0.0.1", "::1"
  std::string port;  // as written; may be empty ("127.0.0.1:")
};

// Splits "host:port", "[v6]:port"; errors read "address %s: missing port in address" and
// the like.
base::Result<HostPort> SplitHostPort(std::string_view address);

// Whether `host` is a literal IP address on loopback: 127.0.0.0/8 or ::1. Host names
// ("localhost") are not.
bool IsLoopbackLiteral(const std::string& host);

}  // namespace quarnel::control
