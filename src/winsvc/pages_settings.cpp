// Reading the pages' ports and the managed firewall from the installer's environment, each checked
// as the bridge reads it, for the service's definition.
#include "winsvc/pages_settings.h"

#include <cstdlib>
#include <string_view>

#include "base/trim_space.h"
#include "firewall/firewall.h"
#include "http/port_setting.h"

namespace quarnel::winsvc {
namespace {

// The variable's value; empty when it is unset.
std::string_view valueOf(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

base::Error refused(const base::Error& cause) {
  return base::Wrap(cause,
                    "this environment's settings for the shop's pages cannot go into the "
                    "service");
}

}  // namespace

base::Result<PagesSettings> PagesFromEnvironment() {
  PagesSettings out;
  // The bridge's own readings decide. A port of white space is the default, as for the bridge;
  // the default given here is never written.
  for (const char* name : {http::kPlainPortVar, http::kSecurePortVar}) {
    if (base::TrimSpace(valueOf(name)).empty()) continue;
    auto port = http::Port(name, 0);
    if (!port.Ok()) return refused(port.Err());
    out.environment.emplace_back(name, port->on ? std::to_string(port->port) : "off");
  }
  // Empty is no managed firewall, the default; any other value Choose takes is "nftables".
  if (const std::string_view value = valueOf(firewall::kChoiceVar); !value.empty()) {
    if (auto chosen = firewall::Choose(value); !chosen.Ok()) return refused(chosen.Err());
    out.environment.emplace_back(firewall::kChoiceVar, std::string(value));
    out.manages_firewall = true;
  }
  return out;
}

}  // namespace quarnel::winsvc
