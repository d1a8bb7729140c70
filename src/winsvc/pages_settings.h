// The settings of the pages' side that `service install` carries from the installer's
// environment into the service's: the two ports and the firewall the bridge manages. Each is
// checked here to be a value the bridge takes, so that nothing else is ever written into the
// service's definition. Pure functions of the process's environment; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarnel::winsvc {

// The variables the service runs with, in this order: QUARNEL_LAN_HTTP and QUARNEL_LAN_HTTPS
// (a port from 1 to 65535 or "off") and QUARNEL_FIREWALL ("nftables"), each only when the
// installer's environment sets it to something other than white space.
struct PagesSettings {
  std::vector<std::pair<std::string, std::string>> environment;
  // Only with QUARNEL_FIREWALL=nftables: the service may change the network's tables (its own).
  bool manages_firewall = false;
};

// Reads and checks the settings, writing each in the form the bridge reads back the same way
// (a port in decimal, "off" in lower case). A value the bridge would refuse: "this
// environment's settings for the shop's pages cannot go into the service: %w" around the
// bridge's own error for it.
base::Result<PagesSettings> PagesFromEnvironment();

}  // namespace quarnel::winsvc
