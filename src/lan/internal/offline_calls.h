// The pages' offline calls, each behind a grant and the offline gate: GET "/lan/v1/documents"
// (the server's documents as kept), POST "/lan/v1/number" (an order number of the held block),
// GET and POST "/lan/v1/intents" (the feed of offline actions, and recording them) and POST
// "/lan/v1/receipt" (a receipt through the fiscal keeper). Safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "http/server.h"
#include "lan/hub.h"
#include "lan/internal/grant.h"
#include "lan/offline.h"

namespace quarnel::lan {

class OfflineGate;
class Table;

class OfflineCalls {
 public:
  struct Options {
    std::string bridge_id;
    std::shared_ptr<Receipts> receipts;  // none: no receipt is issued offline
    std::shared_ptr<Hub> hub;            // none: nobody is told what was recorded
    // The printer ids an offline action may say it printed on.
    std::function<std::vector<std::string>()> printable;
    // The siblings whose copied actions the feed also shows.
    std::function<std::vector<std::string>()> siblings;
    base::Logger log;
  };
  // `gate` must outlive this.
  OfflineCalls(Options options, const OfflineGate& gate)
      : options_(std::move(options)), gate_(gate) {}

  // Puts the four routes into the table; this must outlive it.
  void Route(Table& table) const;

 private:
  http::Response serveDocuments(const http::Request& req) const;
  http::Response serveNumber(http::Request& req) const;
  http::Response serveRecordIntents(http::Request& req, const GrantClaims& grant) const;
  http::Response serveIntents(const http::Request& req) const;
  http::Response serveReceipt(http::Request& req, const GrantClaims& grant) const;

  const Options options_;
  const OfflineGate& gate_;
};

}  // namespace quarnel::lan
