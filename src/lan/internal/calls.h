// The pages' small calls about this bridge and its hub, each behind a grant:
// GET "/lan/v1/status" (the bridge and the state the program tells), POST
// "/lan/v1/realtime-token" (a token for the local hub) and POST "/lan/v1/changed" (a page
// telling the others what it changed, through the hub). Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/logger.h"
#include "http/server.h"
#include "lan/hub.h"
#include "lan/internal/grant.h"
#include "lan/state.h"

namespace quarnel::lan {

class Table;

class Calls {
 public:
  struct Options {
    std::string bridge_id;
    std::string name;
    std::string version;
    std::shared_ptr<Hub> hub;      // none: the hub's calls answer 503 "hub_unavailable"
    std::function<State()> state;  // absent: an empty state
    base::Logger log;
  };
  explicit Calls(Options options) : options_(std::move(options)) {}

  // Puts the three routes into the table; this must outlive it.
  void Route(Table& table) const;

 private:
  http::Response status() const;
  http::Response realtimeToken(const GrantClaims& grant) const;
  http::Response changed(http::Request& req) const;

  const Options options_;
};

}  // namespace quarnel::lan
