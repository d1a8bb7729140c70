// Reading what a page sends for its offline work: one sent intent checked into the store's
// form, by the page-key rule and the rules of an intent's content (intent_rules.h). Pure
// functions.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "lan/intent_rules.h"
#include "lan/page_key.h"
#include "store/intents.h"

namespace quarnel::lan {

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
