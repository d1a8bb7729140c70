// Offline intents: what the shop's staff did while the server was out of reach, kept in the
// table intent until the server has answered for it, and the siblings' copies of theirs.
//
// An intent is recorded once under the page's key; recording the same action again answers
// its state, recording another action under the key is refused. Its state only moves
// "waiting" -> "sending" -> "done" (and back to "waiting" when the server leaves it
// unanswered or defers it). Every change of a row takes a new revision of the counter
// "intents", so the feeds that follow that counter show the row again.
//
// A sibling's copy is a row whose `origin` is the id of the bridge that took the intent in
// the first place (which is also its `bridge_id`); this bridge's own intents have an empty
// origin. `IntentsFacet` holds the operations on this bridge's own intents; the copies have
// theirs in copies.h.
//
// Thread-safety and lifetime: as every facet's (facet.h). Calls of RecordIntents that arrive
// while another thread writes its batch wait for that write and are then written together, in
// one transaction of the next of them (see RecordIntents).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/common.h"
#include "store/facet.h"

namespace quarnel::store {

template <typename Call>
class CallGroups;  // the queue of calls run in groups (internal/call_groups.h)

namespace testing {
struct WaitingCalls;  // the tests' look at the calls of RecordIntents waiting to be written
}  // namespace testing

// "waiting" (recorded, not yet answered), "sending" (handed to the server, no answer kept
// yet) or "done" (answered, or refused here for good). A text, because a sibling's feed may
// carry any text, which the store passes over.
using IntentState = std::string;
inline constexpr std::string_view kIntentWaiting = "waiting";
inline constexpr std::string_view kIntentSending = "sending";
inline constexpr std::string_view kIntentDone = "done";

// The kind of the fiscal keeper's receipts.
inline constexpr std::string_view kReceiptIssued = "receipt.issued";

// One offline action.
struct Intent {
  std::string key;           // the page's idempotency key, unique over own intents and copies
  std::string kind;          // "order.place", "order.step", "receipt.issued", ...
  std::string order_id;      // empty when the order is named through after_intent or made
  std::string after_intent;  // the key of the intent this one must follow; empty when none
  std::vector<std::string> offline_printed;  // ids of the printers that printed it offline
  Bytes payload;                             // the action's JSON, as received
  std::string device_clock;
  std::string bridge_id;  // the bridge that took the intent
  std::string staff_user_id;
  std::string origin;          // empty for this bridge's own; else the sibling that took it
  base::WallTime recorded_at;  // the store's clock when it was recorded
  std::string server_clock;    // the server's clock known when it was recorded
  IntentState state;
  std::string outcome;  // the server's answer, empty until done
  std::string reason;
  std::string result_order_id;
  std::string order_number;

  bool operator==(const Intent&) const = default;
};

// The server's answer to one intent.
struct IntentOutcome {
  std::string key;
  std::string outcome;
  std::string reason;
  std::string order_id;
  std::string order_number;

  bool operator==(const IntentOutcome&) const = default;
};

// The payload of a recording batch's error that names the failing intent. The error's text
// is "intents[<index>]: <err's text>" and it wraps `err`, so `Is` finds the error value
// through it.
struct BatchError {
  int index;  // the intent's position in the batch, from 0
  base::Error err;
};

// "this key was recorded with another action"
extern const base::Error ErrKeyRecordedOtherwise;
// "afterIntent names no intent this bridge has recorded"
extern const base::Error ErrUnknownAfterIntent;
// "the bridge holds as many offline actions as it takes; they must reach the API first"
extern const base::Error ErrTooManyIntents;

// What RecordIntents did: one state per intent in batch order, and the keys it recorded now.
struct Recorded {
  std::vector<IntentState> states;
  std::vector<std::string> new_keys;

  bool operator==(const Recorded&) const = default;
};

// One page of an intents feed: the rows changed after a revision, in revision order.
struct IntentsPage {
  std::int64_t next = 0;  // the cursor to give back on the next call
  std::vector<Intent> intents;
  bool more = false;

  bool operator==(const IntentsPage&) const = default;
};

// A batch of intents to send, in sending order, and whether more wait behind it: the batch left
// out rows of the window it was cut from (held back, or beyond its size), or that window was
// full and rows beyond it were not read. The caller asks again once it has sent the batch; an
// empty batch says that nothing can go now.
struct PendingBatch {
  std::vector<Intent> intents;
  bool more = false;

  bool operator==(const PendingBatch&) const = default;
};

// Own intents recorded under an earlier pairing's bridge id that still wait.
struct Stranded {
  std::int64_t count = 0;
  base::WallTime oldest;  // the zero time when there are none

  bool operator==(const Stranded&) const = default;
};

// This bridge's own offline intents, as the pages, the server link, the bridge program and
// the status document use them.
class IntentsFacet : public Facet {
 public:
  explicit IntentsFacet(Db& db);
  ~IntentsFacet();

  // Records a batch, all or nothing. A failure that names an intent is a BatchError around
  // ErrKeyRecordedOtherwise, ErrUnknownAfterIntent or ErrTooManyIntents.
  //
  // The batches of calls made at the same time share one transaction and so one write to the
  // disk: a call that finds another thread's batch being written waits for it, and then the
  // calls that waited are written in one transaction, in the order they came, each in a
  // savepoint of its own, so that each stays all or nothing and sees the batches before it.
  // Each call returns once the commit that holds it is durable; a transaction that fails (its
  // commit, the disk) fails every call in it. A call's context bounds its own wait and its own
  // part of the transaction.
  base::Result<Recorded> RecordIntents(const base::Context& ctx,
                                       const std::vector<Intent>& intents);
  // This bridge's own intents of `bridge_id` to send next, about n, in sending order: each
  // after the intent it follows, a receipt right behind its head, a head's group (the head and
  // the receipts right behind it) never split, the first group whole even when larger than n.
  //
  // The rows are read in record order, in windows of 4n due rows (waiting or sending, their
  // retry time passed). A group whose head follows an intent outside the batch that is not done
  // waits. An action on an order goes with the receipts of that order that are not done: one
  // outside the batch that may go itself (its head in the batch or done, its retry time passed)
  // is taken into the batch ahead of the action, right behind its head when that is in the
  // batch; while one cannot go, the action waits, and what follows it. When every row of a
  // full window waits, the next window is read, so that intents behind a stuck group still go.
  base::Result<PendingBatch> PendingIntents(const base::Context& ctx, std::string_view bridge_id,
                                            std::int64_t n);
  // The intents become "sending" (from "waiting" or "sending").
  base::Status BeginSending(const base::Context& ctx, const std::vector<std::string>& keys);
  // Intents in "sending" go back to "waiting".
  base::Status RequeueIntents(const base::Context& ctx, const std::vector<std::string>& keys);
  // The server's answers: each intent becomes "done" with its outcome; a server clock that is
  // not empty is kept for new intents and receipts.
  base::Status SettleIntents(const base::Context& ctx, const std::vector<IntentOutcome>& outcomes,
                             std::string_view server_clock);
  // Intents not done go back to "waiting", not to be sent before a retry time that doubles
  // from 10 seconds with each deferral, up to 900 seconds. The retry time is kept by the wall
  // clock; one further ahead than the wait it was set with (the PC's clock was set back since)
  // has come, so that no intent waits longer than its own retry wait from now.
  base::Status DeferIntents(const base::Context& ctx, const std::vector<std::string>& keys);
  // How many intents, own or copies, are in "sending".
  base::Result<std::int64_t> RecoverIntents(const base::Context& ctx);
  // Own intents of `bridge_id` in "waiting" or "sending".
  base::Result<std::int64_t> IntentsWaiting(const base::Context& ctx, std::string_view bridge_id);
  // Own intents in "waiting" or "sending" recorded under any other bridge id.
  base::Result<Stranded> StrandedIntents(const base::Context& ctx, std::string_view bridge_id);
  // The pages' feed: own intents of `bridge_id` and the copies of `origins` changed after
  // `since`, at most n (n >= 1; less counts as 1) and about 4 MiB of payload a page.
  base::Result<IntentsPage> IntentsSince(const base::Context& ctx, std::string_view bridge_id,
                                         const std::vector<std::string>& origins,
                                         std::int64_t since, std::int64_t n);
  // One intent of any origin; nullopt when the key is not held.
  base::Result<std::optional<Intent>> FindIntent(const base::Context& ctx, std::string_view key);
  // Deletes done intents settled before `cut_off`, numbers handed out before it, and receipts
  // of closed blocks issued more than 90 days ago; answers how many intents went.
  base::Result<std::int64_t> PruneOffline(const base::Context& ctx, base::WallTime cut_off);

 private:
  friend struct testing::WaitingCalls;
  // A call of RecordIntents waiting to be written (intents.cpp).
  struct Call;
  // Writes the calls queued, `own` among them, in one transaction and answers each of them.
  void writeGroup(const base::Context& ctx, Call& own);

  // The calls of RecordIntents (internal/call_groups.h).
  std::unique_ptr<CallGroups<Call>> calls_;
};

}  // namespace quarnel::store
