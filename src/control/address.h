// The rule that the control channel listens on loopback only. Addresses are split by
// base::SplitHostPort.
#pragma once

#include <string>

namespace quarnel::control {

// Whether `host` is a literal IP address on loopback: 127.0.0.0/8 or ::1. Host names
// ("localhost") are not.
bool IsLoopbackLiteral(const std::string& host);

}  // namespace quarnel::control
