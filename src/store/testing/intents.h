// Helpers for the tests of offline intents, copies and receipts: intents to record, and the
// keys of what a read gave. The store's own tests put rows straight into the table through
// store/testing/internal/intent_rows.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/store.h"
#include "store/testing/store.h"

namespace quarnel::store::testing {

// An intent for RecordIntents.
inline Intent NewIntent(std::string key, std::string kind = "order.place", std::string after = "",
                        std::string order = "", std::string bridge = "b1") {
  Intent x;
  x.key = std::move(key);
  x.kind = std::move(kind);
  x.after_intent = std::move(after);
  x.order_id = std::move(order);
  x.bridge_id = std::move(bridge);
  x.staff_user_id = "staff";
  x.payload = B(R"({"n": 1})");
  return x;
}

// The keys of a list of intents, joined by blanks.
inline std::string Keys(const std::vector<Intent>& intents) {
  std::string out;
  for (const Intent& x : intents) out += (out.empty() ? "" : " ") + x.key;
  return out;
}
inline std::string Keys(const base::Result<std::vector<Intent>>& intents) {
  EXPECT_TRUE(intents.Ok()) << intents.Err().Text();
  return intents.Ok() ? Keys(*intents) : "<error>";
}
inline std::string Keys(const base::Result<PendingBatch>& batch) {
  EXPECT_TRUE(batch.Ok()) << batch.Err().Text();
  return batch.Ok() ? Keys(batch->intents) : "<error>";
}

}  // namespace quarnel::store::testing
