// The order in which intents go to the server, and how a batch is cut from it.
//
// An intent goes after the intent it follows (its after_intent), and a receipt right behind
// its head, the intent it follows; a head with the receipts right behind it is a group, and
// a group goes whole or not at all. An action on an order also waits while a receipt of that
// order that is not done stays outside the batch.
#include <unordered_map>
#include <unordered_set>

#include "store/internal/offline.h"

namespace quarnel::store {

using base::Result;

namespace {

bool isReceipt(const Intent& x) { return x.kind == kReceiptIssued; }

// Puts the rows read into sending order. Intents wait in lists under the intent they follow
// until it is placed; placing one places what waits for it in turn. Placing walks with a
// stack and skips what is placed already, so intents that name each other in a circle end.
class Orderer {
 public:
  explicit Orderer(std::vector<Intent>& rows) : rows_(rows) {
    for (std::size_t i = 0; i < rows_.size(); ++i) index_.emplace(rows_[i].key, i);
  }

  std::vector<std::size_t> Order() {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Intent& x = rows_[i];
      const bool head_in_batch =
          !x.after_intent.empty() && x.after_intent != x.key && index_.count(x.after_intent) > 0;
      if (head_in_batch && isReceipt(x)) {
        if (placed_.count(x.after_intent) > 0) {
          insertAfter(x.after_intent, i);
          placed_.insert(x.key);
        } else {
          hold(receipts_, x.after_intent, i);
        }
      } else if (head_in_batch && placed_.count(x.after_intent) == 0) {
        hold(followers_, x.after_intent, i);
      } else {
        place(i);
      }
    }
    // What is still held names intents in a circle, or follows a receipt that was inserted
    // behind its head.
    placeHeld(followers_);
    placeHeld(receipts_);
    return std::move(ordered_);
  }

 private:
  // Lists of rows waiting for one intent, and the order in which the lists were started.
  struct Held {
    std::unordered_map<std::string, std::vector<std::size_t>> lists;
    std::vector<std::string> heads;
  };

  static void hold(Held& held, const std::string& head, std::size_t row) {
    auto [it, fresh] = held.lists.try_emplace(head);
    if (fresh) held.heads.push_back(head);
    it->second.push_back(row);
  }

  static std::vector<std::size_t> takeHeld(Held& held, const std::string& head) {
    auto it = held.lists.find(head);
    if (it == held.lists.end()) return {};
    std::vector<std::size_t> rows = std::move(it->second);
    held.lists.erase(it);
    return rows;
  }

  void place(std::size_t first) {
    std::vector<std::size_t> stack{first};
    while (!stack.empty()) {
      const std::size_t row = stack.back();
      stack.pop_back();
      const Intent& x = rows_[row];
      if (!placed_.insert(x.key).second) continue;
      ordered_.push_back(row);
      // Its receipts first, then its followers, each list in the order it was held.
      std::vector<std::size_t> waiting = takeHeld(receipts_, x.key);
      std::vector<std::size_t> followers = takeHeld(followers_, x.key);
      waiting.insert(waiting.end(), followers.begin(), followers.end());
      stack.insert(stack.end(), waiting.rbegin(), waiting.rend());
    }
  }

  void placeHeld(Held& held) {
    const std::vector<std::string> heads = held.heads;
    for (const std::string& head : heads) {
      for (std::size_t row : takeHeld(held, head)) place(row);
    }
  }

  // Right behind the head and the receipts already behind it; at the end without the head.
  void insertAfter(const std::string& head, std::size_t row) {
    auto at = ordered_.begin();
    while (at != ordered_.end() && rows_[*at].key != head) ++at;
    if (at != ordered_.end()) {
      ++at;
      while (at != ordered_.end() && isReceipt(rows_[*at]) && rows_[*at].after_intent == head) {
        ++at;
      }
    }
    ordered_.insert(at, row);
  }

  std::vector<Intent>& rows_;
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_set<std::string> placed_;
  Held receipts_;   // receipts waiting for their head
  Held followers_;  // other intents waiting for the intent they follow
  std::vector<std::size_t> ordered_;
};

// Takes groups from the ordered rows while the batch stays within n (the first group always
// whole). A group whose head follows an intent outside the batch that is not done yet waits.
Result<std::vector<Intent>> cutBatch(const std::vector<Intent>& ordered, std::int64_t n,
                                     const PendingLookups& lookups,
                                     std::unordered_set<std::string>& taken_keys) {
  std::vector<Intent> taken;
  std::size_t start = 0;
  while (start < ordered.size()) {
    const Intent& head = ordered[start];
    std::size_t end = start + 1;
    while (end < ordered.size() && isReceipt(ordered[end]) &&
           ordered[end].after_intent == head.key) {
      ++end;
    }
    const std::size_t size = end - start;
    if (!taken.empty() && static_cast<std::int64_t>(taken.size() + size) > n) break;
    bool waits = false;
    if (!head.after_intent.empty() && taken_keys.count(head.after_intent) == 0) {
      QUARNEL_ASSIGN_OR_RETURN(std::optional<IntentState> state,
                               lookups.state_of(head.after_intent));
      waits = state && *state != kIntentDone;
    }
    if (!waits) {
      for (std::size_t i = start; i < end; ++i) {
        taken_keys.insert(ordered[i].key);
        taken.push_back(ordered[i]);
      }
    }
    start = end;
  }
  return taken;
}

// Drops each taken action that waits for a receipt outside the batch, and what follows a
// dropped intent; the keys dropped are noted.
Result<std::vector<Intent>> afterTheirReceipts(std::vector<Intent> taken,
                                               const std::unordered_set<std::string>& taken_keys,
                                               const PendingLookups& lookups,
                                               std::unordered_set<std::string>& dropped) {
  std::vector<Intent> kept;
  for (Intent& x : taken) {
    bool drop = !x.after_intent.empty() && dropped.count(x.after_intent) > 0;
    if (!drop && !isReceipt(x) && (!x.after_intent.empty() || !x.order_id.empty())) {
      QUARNEL_ASSIGN_OR_RETURN(std::vector<std::string> receipts, lookups.receipts_for(x));
      for (const std::string& key : receipts) {
        if (taken_keys.count(key) == 0) drop = true;
      }
    }
    if (drop) {
      dropped.insert(x.key);
    } else {
      kept.push_back(std::move(x));
    }
  }
  return kept;
}

}  // namespace

Result<std::vector<Intent>> pendingInOrder(std::vector<Intent> rows, std::int64_t n,
                                           const PendingLookups& lookups) {
  std::vector<Intent> ordered;
  ordered.reserve(rows.size());
  for (std::size_t row : Orderer(rows).Order()) ordered.push_back(std::move(rows[row]));
  for (;;) {
    std::unordered_set<std::string> taken_keys;
    QUARNEL_ASSIGN_OR_RETURN(std::vector<Intent> taken, cutBatch(ordered, n, lookups, taken_keys));
    std::unordered_set<std::string> dropped;
    QUARNEL_ASSIGN_OR_RETURN(std::vector<Intent> kept,
                             afterTheirReceipts(std::move(taken), taken_keys, lookups, dropped));
    // A batch filled only with actions that wait for their receipts would keep the intents
    // behind them from the server for as long as the receipts wait: those actions are left
    // out and the batch is cut again.
    if (!kept.empty() || dropped.empty()) return kept;
    std::erase_if(ordered, [&](const Intent& x) { return dropped.count(x.key) > 0; });
  }
}

Result<std::vector<Intent>> pendingFromWindows(
    std::int64_t n,
    const std::function<Result<std::vector<Intent>>(std::int64_t limit)>& next_window,
    const PendingLookups& lookups) {
  if (n < 1) return std::vector<Intent>();
  const std::int64_t window = 4 * n;
  for (;;) {
    QUARNEL_ASSIGN_OR_RETURN(std::vector<Intent> rows, next_window(window));
    const bool full = static_cast<std::int64_t>(rows.size()) == window;
    QUARNEL_ASSIGN_OR_RETURN(std::vector<Intent> batch,
                             pendingInOrder(std::move(rows), n, lookups));
    // A window whose every row waits (followers of receipts the server keeps deferring, say)
    // must not keep the intents behind it from the server.
    if (!batch.empty() || !full) return batch;
  }
}

}  // namespace quarnel::store
