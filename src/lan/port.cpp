/*
 * Reads a port setting from an environment variable and opens listeners: IPv4 on every interface,
 * or IPv6 on loopback alone. An unset or blank variable gives the default, "off" in capitals or
 * not turns the port off, and other text that is no port from 1 to 65535 is an error.
 */
#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/quote.h"
#include "base/trim_space.h"
#include "http/headers.h"
#include "lan/listeners.h"

namespace quarnel::lan {

base::Result<PortSetting> Port(std::string_view name, int default_port) {
  const char* set = std::getenv(std::string(name).c_str());
  const std::string_view value = base::TrimSpace(set != nullptr ? set : "");
  if (value.empty()) return PortSetting{default_port, true};
  if (http::EqualFold(value, "off")) return PortSetting{0, false};
  long port = 0;
  bool digits = true;
  for (const char c : value) {
    digits = digits && c >= '0' && c <= '9';
    // The cap, one past the last port, keeps long digit runs from overflowing and still fails the
    // range check.
    if (digits) port = std::min(port * 10 + (c - '0'), 65536L);
  }
  if (digits && port >= 1 && port <= 65535) return PortSetting{static_cast<int>(port), true};
  return base::Error(std::string(name) + " is " + base::Quote(value) +
                     ", which is neither a port nor \"off\"");
}

base::Result<http::Listener> Listen(int port) {
  return http::Listener::Listen("0.0.0.0:" + std::to_string(port));
}

base::Result<http::Listener> ListenLoopback6(int port) {
  return http::Listener::Listen("[::1]:" + std::to_string(port));
}

}  // namespace quarnel::lan
