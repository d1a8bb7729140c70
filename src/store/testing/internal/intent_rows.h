// For the store's own tests of offline intents: the calls waiting to be recorded, and rows put
// straight into the table (siblings' copies, states, retry times) through the test's own
// connection.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "store/internal/call_groups.h"
#include "store/store.h"
#include "store/testing/internal/raw_sql.h"

namespace quarnel::store::testing {

// The calls of RecordIntents that wait to be taken into a transaction.
struct WaitingCalls {
  static std::size_t Of(IntentsFacet& intents) { return intents.calls_->Waiting(); }
  // Until n calls wait.
  static void Await(IntentsFacet& intents, std::size_t n) {
    while (Of(intents) != n) std::this_thread::yield();
  }
};

// A row put straight into the table intent.
struct Row {
  std::string key{};
  std::string kind = "order.place";
  std::string after{};
  std::string order{};
  std::string bridge = "b1";
  std::string origin{};  // a copy's origin; its bridge id too unless `bridge` is set otherwise
  std::string state = "waiting";
  std::int64_t recorded_at = 1;
  std::int64_t rev = 0;  // 0: the next one of the counter
  std::int64_t done_at = 0;
  std::int64_t retry_at = 0;
  std::int64_t retries = 0;
};

inline void PutIntent(Connection& raw, const Row& r) {
  const std::string bridge = r.origin.empty() || r.bridge != "b1" ? r.bridge : r.origin;
  const std::string rev =
      r.rev > 0 ? std::to_string(r.rev) : "(SELECT value + 1 FROM counter WHERE name = 'intents')";
  Exec(raw, fmt::format(
                "INSERT INTO intent (key, bridge_id, staff_user_id, kind, order_id, after_intent, "
                "payload, recorded_at, state, rev, done_at, origin, retry_at, retries) "
                "VALUES ('{}', '{}', 'staff', '{}', '{}', '{}', x'7b7d', {}, '{}', {}, {}, '{}', "
                "{}, {}); "
                "UPDATE counter SET value = max(value, (SELECT MAX(rev) FROM intent)) "
                "WHERE name = 'intents'",
                r.key, bridge, r.kind, r.order, r.after, r.recorded_at, r.state, rev, r.done_at,
                r.origin, r.retry_at, r.retries));
}

}  // namespace quarnel::store::testing
