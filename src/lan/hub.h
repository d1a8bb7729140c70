// What the pages' API needs of the local hub: the two events it publishes, the hub's
// connection routes, and connection tokens for the pages. The hub implements it; the API
// holds one when the hub runs, none otherwise.
//
// Every operation may be called from any thread, many at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/server.h"

namespace quarnel::lan {

// The name of the hub's client protocol, as a page's hub client expects it.
inline constexpr std::string_view kHubTransport = "quarnel-hub/1";

// Whether a request's origin may use the bridge (the API's `AllowOrigin`).
using OriginTest = std::function<bool(const http::Request&)>;

// A connection token for one page and the moment it ends.
struct HubToken {
  std::string token;
  base::WallTime expires;
};

class Hub {
 public:
  virtual ~Hub() = default;
  // Tells the pages the keys of intents just recorded ("intent.recorded").
  virtual base::Status IntentRecorded(const std::vector<std::string>& ids) = 0;
  // The hub's connection routes, path to handler; `allow_origin` decides which pages may
  // connect. The API registers each behind its origin layer.
  virtual std::map<std::string, http::Handler> Routes(OriginTest allow_origin) = 0;
  // Tells the pages what changed ("sync.changed"): the kinds, who changed them ("page",
  // "cloud") and the event's id (empty: a random one).
  virtual base::Status SyncChanged(const std::vector<std::string>& kinds, std::string_view source,
                                   std::string_view id) = 0;
  // A connection token for the staff member, putting the page on the channels.
  virtual base::Result<HubToken> Token(std::string_view staff,
                                       const std::vector<std::string>& channels) = 0;
};

}  // namespace quarnel::lan
