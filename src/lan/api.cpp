// Making the pages' API: its parts' routes put into one table behind the origin layer, the hub's
// routes among them, the guard in front, and the split between "/lan/" calls and the front handler.
#include "lan/api.h"

#include "lan/internal/access.h"
#include "lan/internal/calls.h"
#include "lan/internal/hello.h"
#include "lan/internal/host_guard.h"
#include "lan/internal/offline_calls.h"
#include "lan/internal/offline_gate.h"
#include "lan/internal/routes.h"
#include "lan/internal/seal.h"
#include "lan/internal/table.h"
#include "lan/internal/tickets.h"

namespace quarnel::lan {

namespace {

// The ids of this bridge's own printers followed by those of its siblings.
std::function<std::vector<std::string>()> printable(
    const std::function<std::vector<std::string>()>& own, Siblings* siblings) {
  // The lists are asked for at each call, so printers that come or go later are seen without
  // making the API again. Own ids come first, and an id named by both sides appears twice. The
  // sibling pointer is held without ownership.
  return [own, siblings] {
    std::vector<std::string> ids = own ? own() : std::vector<std::string>{};
    if (siblings != nullptr) {
      for (std::string& id : siblings->SiblingPrinters()) ids.push_back(std::move(id));
    }
    return ids;
  };
}

}  // namespace

// The constructor is private, so std::make_unique could not reach it.
std::unique_ptr<API> API::New(Config config) {
  return std::unique_ptr<API>(new API(std::move(config)));
}

// Defined here because the header only declares the parts' classes, and deleting them through
// unique_ptr needs their full types. Members go in reverse order, so the seal is destroyed before
// the table it refers to.
API::~API() = default;

// Members are initialised in the order the header declares them, so a part may take a reference
// only to one declared above it: the table to the access settings, the seal to the table. The
// offline calls and the tickets share one gate and so its state. Several parts read the same
// config fields, so none may be moved out of it here.
API::API(Config config)
    : access_(std::make_unique<Access>(config.bridge_id, config.now, config.log)),
      guard_(std::make_unique<HostGuard>(HostGuard::Options{.addresses = config.addresses,
                                                            .public_name = config.public_name,
                                                            .steady = config.steady})),
      table_(std::make_unique<Table>(*access_)),
      hello_(std::make_unique<Hello>(Hello::Options{.bridge_id = config.bridge_id,
                                                    .version = config.version,
                                                    .private_key = config.private_key,
                                                    .now = config.now,
                                                    .steady = config.steady,
                                                    .log = config.log})),
      calls_(std::make_unique<Calls>(Calls::Options{.bridge_id = config.bridge_id,
                                                    .name = config.name,
                                                    .version = config.version,
                                                    .hub = config.hub,
                                                    .state = config.state,
                                                    .log = config.log})),
      offline_gate_(std::make_unique<OfflineGate>(config.offline, config.steady, config.log)),
      offline_(std::make_unique<OfflineCalls>(
          OfflineCalls::Options{.bridge_id = config.bridge_id,
                                .receipts = config.receipts,
                                .hub = config.hub,
                                .printable = printable(config.printers, config.siblings),
                                .siblings =
                                    [siblings = config.siblings] {
                                      // Captures the pointer alone, since config is gone once the
                                      // constructor returns; without siblings the list is empty.
                                      return siblings != nullptr ? siblings->SiblingIDs()
                                                                 : std::vector<std::string>{};
                                    },
                                .log = config.log},
          *offline_gate_)),
      tickets_(std::make_unique<Tickets>(
          Tickets::Options{.printable = printable(config.printers, config.siblings),
                           .wake = config.wake},
          *offline_gate_)),
      seal_(std::make_unique<Seal>(Seal::Options{.bridge_id = config.bridge_id,
                                                 .private_key = config.private_key,
                                                 .now = config.now,
                                                 .steady = config.steady,
                                                 .log = config.log},
                                   *table_)) {
  // Routes are added only after every part exists. Handlers may keep a plain pointer to their
  // part, as those of Calls do, because the unique_ptr members never move it.
  hello_->Route(*table_);
  calls_->Route(*table_);
  offline_->Route(*table_);
  tickets_->Route(*table_);
  seal_->Route(*table_);
  // Without a hub its connection routes are left out altogether, while the realtime-token and
  // changed calls stay in the table and answer 503. The origin check borrows the access object, so
  // later SetAccess calls take effect on it too.
  if (config.hub != nullptr) {
    routeHub(*table_, *config.hub, [access = access_.get()](const http::Request& req) {
      return access->AllowOrigin(req);
    });
  }
}

void API::SetAccess(std::string_view secret, const std::vector<std::string>& origins) {
  access_->Set(secret, origins);
}

bool API::Ready() const { return access_->Ready(); }

http::Handler API::Guard(http::Handler next) const { return guard_->Around(std::move(next)); }

// The path alone decides: an unknown path under "/lan/" still goes to the table and never reaches
// the front handler. The closure owns front but only borrows the table.
http::Handler API::HandlerWith(http::Handler front) const {
  return [table = table_.get(), front = std::move(front)](http::Request& req) {
    return Own(PathOf(req.Target())) ? table->Serve(req) : front(req);
  };
}

std::vector<std::string> API::Addresses() const { return guard_->Addresses(); }

bool API::AllowOrigin(const http::Request& req) const { return access_->AllowOrigin(req); }

}  // namespace quarnel::lan
