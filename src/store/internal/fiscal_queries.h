// The fiscal data's queries that must stay on the indexes however many receipts the store
// holds, for the tests that look at how SQLite runs them.
#pragma once

#include <string>

namespace quarnel::store {

// The next bridge id after ? among the intents, and a bridge's (?2) "receipt.issued" intent
// for a page's key (?1).
extern const std::string kNextBridge;
extern const std::string kReceiptIntentOf;
// The issue time of a block's (?) latest receipt.
extern const std::string kLatestReceipt;

}  // namespace quarnel::store
