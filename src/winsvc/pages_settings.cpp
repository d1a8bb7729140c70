#include "winsvc/pages_settings.h"

#include <cstdlib>
#include <string_view>

#include "base/trim_space.h"
#include "firewall/firewall.h"
#include "lan/listeners.h"

namespace quarnel::winsvc {
namespace {

// The variable's value, or none when it is unset or only white space (the bridge's default).
std::string_view setValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || base::TrimSpace(value).empty()) return {};
  return value;
}

base::Error refused(const base::Error& cause) {
  return base::Wrap(cause,
                    "this environment's settings for the shop's pages cannot go into the "
                    "service");
}

}  // namespace

base::Result<PagesSettings> PagesFromEnvironment() {
  PagesSettings out;
  // The bridge's own reading decides; the default port given here is never written.
  for (const char* name : {kLanHttpVar, kLanHttpsVar}) {
    if (setValue(name).empty()) continue;
    auto port = lan::Port(name, 0);
    if (!port.Ok()) return refused(port.Err());
    out.environment.emplace_back(name, port->on ? std::to_string(port->port) : "off");
  }
  if (const std::string_view value = setValue(firewall::kChoiceVar); !value.empty()) {
    if (auto chosen = firewall::Choose(value); !chosen.Ok()) return refused(chosen.Err());
    out.environment.emplace_back(firewall::kChoiceVar, std::string(value));
    out.manages_firewall = true;
  }
  return out;
}

}  // namespace quarnel::winsvc
