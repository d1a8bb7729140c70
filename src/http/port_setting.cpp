// Reading a listener's port from its environment variable: the default when it is unset, none for
// "off", and an error for anything but a port number.
#include "http/port_setting.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/quote.h"
#include "base/trim_space.h"
#include "http/headers.h"

namespace quarnel::http {

base::Result<PortSetting> Port(std::string_view name, int default_port) {
  const char* set = std::getenv(std::string(name).c_str());
  const std::string_view value = base::TrimSpace(set != nullptr ? set : "");
  if (value.empty()) return PortSetting{default_port, true};
  if (EqualFold(value, "off")) return PortSetting{0, false};
  long port = 0;
  bool digits = true;
  for (const char c : value) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) port = std::min(port * 10 + (c - '0'), 65536L);
  }
  if (digits && port >= 1 && port <= 65535) return PortSetting{static_cast<int>(port), true};
  return base::Error(std::string(name) + " is " + base::Quote(value) +
                     ", which is neither a port nor \"off\"");
}

}  // namespace quarnel::http
