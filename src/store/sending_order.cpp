// The order in which intents go to the server, and how a batch is cut from it.
//
// An intent goes after the intent it follows (its after_intent), and a receipt right behind
// its head, the intent it follows; a head with the receipts right behind it is a group, and
// a group goes whole or not at all. An action on an order goes with the receipts of that order
// that are not done: one that may go is taken into the batch ahead of the action (a bill is
// recorded after the steps of its table), and while one cannot go, the action waits.
#include <algorithm>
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

// The receipts to take into the batch with the action `x`, or none when x must wait: a receipt
// of its order that is not done and not among `taken_keys` (which hold x and its group) goes
// with it when it may go itself and its head (the intent it follows) is among them, done, or
// not held.
Result<std::optional<std::vector<Intent>>> afterTheirReceipts(
    const Intent& x, const std::unordered_set<std::string>& taken_keys,
    const PendingLookups& lookups) {
  using Going = std::optional<std::vector<Intent>>;
  std::vector<Intent> going;
  if (isReceipt(x) || (x.after_intent.empty() && x.order_id.empty())) return Going(going);
  QUARNEL_ASSIGN_OR_RETURN(std::vector<OrderReceipt> receipts, lookups.receipts_for(x));
  for (OrderReceipt& r : receipts) {
    if (taken_keys.count(r.receipt.key) > 0) continue;
    if (!r.may_go) return Going();
    const std::string& head = r.receipt.after_intent;
    if (!head.empty() && head != r.receipt.key && taken_keys.count(head) == 0) {
      QUARNEL_ASSIGN_OR_RETURN(std::optional<IntentState> state, lookups.state_of(head));
      if (state && *state != kIntentDone) return Going();
    }
    going.push_back(std::move(r.receipt));
  }
  return Going(std::move(going));
}

// Puts a receipt taken in for an action into the batch: right behind its head and the
// receipts already behind it when the head is in the batch, else at the end.
void takeReceipt(std::vector<Intent>& taken, Intent receipt) {
  auto at = std::find_if(taken.begin(), taken.end(),
                         [&](const Intent& x) { return x.key == receipt.after_intent; });
  if (at != taken.end()) {
    ++at;
    while (at != taken.end() && isReceipt(*at) && at->after_intent == receipt.after_intent) ++at;
  }
  taken.insert(at, std::move(receipt));
}

// Takes groups from the ordered rows while the batch stays within n (the first group always
// whole, with the receipts taken in ahead of it). A group waits when its head follows an
// intent outside the batch that is not done yet, or is an action whose order's receipts cannot
// all go with it.
Result<std::vector<Intent>> cutBatch(const std::vector<Intent>& ordered, std::int64_t n,
                                     const PendingLookups& lookups) {
  std::vector<Intent> taken;
  std::unordered_set<std::string> taken_keys;
  std::size_t start = 0;
  const auto fits = [&](std::size_t more) {
    return taken.empty() || static_cast<std::int64_t>(taken.size() + more) <= n;
  };
  while (start < ordered.size()) {
    const Intent& head = ordered[start];
    std::size_t end = start + 1;
    while (end < ordered.size() && isReceipt(ordered[end]) &&
           ordered[end].after_intent == head.key) {
      ++end;
    }
    // A receipt taken in earlier for an action is not taken twice.
    std::vector<std::size_t> group;
    for (std::size_t i = start; i < end; ++i) {
      if (taken_keys.count(ordered[i].key) == 0) group.push_back(i);
    }
    start = end;
    if (group.empty()) continue;
    if (!fits(group.size())) break;
    if (!head.after_intent.empty() && taken_keys.count(head.after_intent) == 0) {
      QUARNEL_ASSIGN_OR_RETURN(std::optional<IntentState> state,
                               lookups.state_of(head.after_intent));
      if (state && *state != kIntentDone) continue;
    }
    for (std::size_t i : group) taken_keys.insert(ordered[i].key);
    QUARNEL_ASSIGN_OR_RETURN(std::optional<std::vector<Intent>> receipts,
                             afterTheirReceipts(head, taken_keys, lookups));
    if (!receipts || !fits(group.size() + receipts->size())) {
      for (std::size_t i : group) taken_keys.erase(ordered[i].key);
      if (!receipts) continue;
      break;
    }
    // The receipts go ahead of the group, but those that follow its head itself right behind it.
    std::vector<Intent> behind;
    for (Intent& receipt : *receipts) {
      taken_keys.insert(receipt.key);
      if (receipt.after_intent == head.key) {
        behind.push_back(std::move(receipt));
      } else {
        takeReceipt(taken, std::move(receipt));
      }
    }
    for (std::size_t i : group) taken.push_back(ordered[i]);
    for (Intent& receipt : behind) takeReceipt(taken, std::move(receipt));
  }
  return taken;
}

}  // namespace

Result<std::vector<Intent>> pendingInOrder(std::vector<Intent> rows, std::int64_t n,
                                           const PendingLookups& lookups) {
  std::vector<Intent> ordered;
  ordered.reserve(rows.size());
  for (std::size_t row : Orderer(rows).Order()) ordered.push_back(std::move(rows[row]));
  return cutBatch(ordered, n, lookups);
}

Result<PendingBatch> pendingFromWindows(
    std::int64_t n,
    const std::function<Result<std::vector<Intent>>(std::int64_t limit)>& next_window,
    const PendingLookups& lookups) {
  if (n < 1) return PendingBatch();
  const std::int64_t window = 4 * n;
  for (;;) {
    QUARNEL_ASSIGN_OR_RETURN(std::vector<Intent> rows, next_window(window));
    const bool full = static_cast<std::int64_t>(rows.size()) == window;
    std::unordered_set<std::string> read;
    for (const Intent& x : rows) read.insert(x.key);
    PendingBatch batch;
    QUARNEL_ASSIGN_OR_RETURN(batch.intents, pendingInOrder(std::move(rows), n, lookups));
    // A window whose every row waits (followers of receipts the server keeps deferring, say)
    // must not keep the intents behind it from the server.
    if (batch.intents.empty() && full) continue;
    std::size_t sent_of_window = 0;
    for (const Intent& x : batch.intents) sent_of_window += read.count(x.key);
    batch.more = full || sent_of_window < read.size();
    return batch;
  }
}

}  // namespace quarnel::store
