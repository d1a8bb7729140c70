// Reading what a page sends for its offline work: the page-key rule, the payload test that
// keeps out what the server's reader would refuse, and one sent intent checked into the
// store's form. Pure functions.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "lan/page_key.h"
#include "store/intents.h"

namespace quarnel::lan {

// Why the server's reader would refuse the payload; empty when it would take it.
std::string phpReadable(std::string_view payload);

// A sent intent checked: an empty code when it was read into `intent`, else the refusal's
// code and message.
struct IntentRead {
  std::string code;
  std::string message;
  store::Intent intent;
};

// Checks one element of "intents" (its raw JSON text) under `prefix` ("intents[3]");
// `printable` holds the printer ids an offlinePrinted may name.
IntentRead readIntent(std::string_view raw, std::string_view prefix,
                      const std::set<std::string, std::less<>>& printable);

}  // namespace quarnel::lan
