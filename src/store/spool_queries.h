// The spool's queries that must stay on its indexes however many rows the spool holds, for the
// tests that look at how SQLite runs them.
#pragma once

#include <string>

namespace quarnel::store {

// The next spooled entry of one printer in pick order: any entry, or its server jobs only.
extern const std::string kPickAny;
extern const std::string kPickServerJob;
// The printer id of every spooled ticket.
extern const std::string kWaitingTickets;

}  // namespace quarnel::store
