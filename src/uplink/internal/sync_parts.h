// The readers of the sync's parts that never fail it: the server's printers as printer
// configurations, the public name, the fiscal report the server heard, and the kinds that
// changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printers/config.h"
#include "uplink/messages.h"
#include "uplink/roles.h"
#include "uplink/uplink.h"

namespace quarnel::uplink {

// A printer configuration from one server printer. Its problem is passed on, so that the
// printer manager refuses it with that text.
printers::Config config(const Printer& printer);

// The member "publicName" as received: none when absent or null; otherwise the three texts,
// or a `problem`.
std::optional<PublicName> readPublicName(std::string_view raw);

// The member "fiscalReport" as received: none when absent, unreadable, or without "blockId" or
// "next".
std::optional<FiscalReport> readFiscalReport(std::string_view raw);

// The kinds of a changes answer that the pages are told: those of 1 to 32 characters, in their
// order, at most 16.
std::vector<std::string> changedKinds(const std::vector<std::string>& changed);

}  // namespace quarnel::uplink
