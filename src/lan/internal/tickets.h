// The pages' tickets, each behind a grant and the offline gate: POST "/lan/v1/print" hands a
// ticket to the print spool for one printer of this bridge or of a sibling, GET
// "/lan/v1/print/<key>" follows it by its key. Safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http/server.h"

namespace quarnel::lan {

class OfflineGate;
class Table;

class Tickets {
 public:
  struct Options {
    // The printer ids a ticket may name.
    std::function<std::vector<std::string>()> printable;
    // Wakes whatever prints for a printer once a ticket was spooled for it; absent: none.
    std::function<void(const std::string& printer_id)> wake;
  };
  // `gate` must outlive this.
  Tickets(Options options, const OfflineGate& gate) : options_(std::move(options)), gate_(gate) {}

  // Puts the two routes into the table; this must outlive it.
  void Route(Table& table) const;

 private:
  http::Response servePrint(http::Request& req) const;
  http::Response servePrintState(const http::Request& req) const;

  const Options options_;
  const OfflineGate& gate_;
};

}  // namespace quarnel::lan
