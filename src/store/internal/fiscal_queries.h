// The fiscal data's queries that must stay on the indexes however many receipts the store
// holds, for the tests that look at how SQLite runs them.
#pragma once

#include <string>

namespace quarnel::store {

// The "receipt.issued" intent of any bridge for a page's key (?1), this bridge's own first.
extern const std::string kReceiptIntentOfKey;
// The issue time of a block's (?) latest receipt.
extern const std::string kLatestReceipt;

}  // namespace quarnel::store
