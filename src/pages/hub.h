// The local hub as the pages' API sees it: the API asks for the two events it publishes, the
// connection routes and the pages' tokens through `lan::Hub`; the hub knows nothing of the API.
#pragma once

#include <memory>

#include "hub/hub.h"
#include "lan/hub.h"

namespace quarnel::pages {

// Holds the hub it serves: the API's handlers may outlive the run that made them, and the hub
// refuses once it is closed.
std::shared_ptr<lan::Hub> PagesHub(std::shared_ptr<const hub::Hub> local);

}  // namespace quarnel::pages
