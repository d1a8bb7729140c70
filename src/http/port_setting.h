// The port a listener opens as an environment variable sets it, and the two variables of the
// shop's pages' listeners with their default ports: the pages' side reads them to open its
// ports, and the service installer to carry them into the service's environment, so both read
// them the same way. Pure functions of the process's environment; any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quarnel::http {

// The pages' two port settings and their default ports.
inline constexpr char kPlainPortVar[] = "QUARNEL_LAN_HTTP";
inline constexpr char kSecurePortVar[] = "QUARNEL_LAN_HTTPS";
inline constexpr int kPlainPort = 47611;
inline constexpr int kSecurePort = 47612;

// A port setting read from the environment.
struct PortSetting {
  int port = 0;     // 0 when off
  bool on = false;  // false: switched off
};

// The port named by the environment variable `name`, trimmed of white space: unset or empty
// gives `default_port`; "off" in any letter case switches it off; a decimal number from 1 to
// 65535 is that port. Anything else is the error `<name> is "<value>", which is neither a port
// nor "off"`.
base::Result<PortSetting> Port(std::string_view name, int default_port);

}  // namespace quarnel::http
