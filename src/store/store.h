// The bridge's local store: the one SQLite file bridge.db with its settings, the pairing,
// the print spool, offline intents, documents, order numbers and fiscal data.
//
// `Open` makes a `Store` and brings the file's schema to the current version. Every
// operation is a method that takes the caller's `Context` first; a cancelled context makes
// the operation fail with the context's error, aborts the statement in progress and rolls
// back an open transaction. An operation that reads before it writes, or writes more than
// one row, is one transaction, rolled back whole on any failure.
//
// Thread-safety: a Store may be used from any thread. It has exactly one database
// connection, so operations run one at a time; an operation waits for the one in progress,
// and that wait ends early when its context is cancelled. Code that runs while an operation
// holds the connection must not call the store, but for the reads that ReadTogether runs.
// Another process reaches the same file through SQLite's locks; a statement that finds the
// file locked waits up to 5 seconds and then fails with SQLite's "database is locked" (a
// cancellation during that wait is noticed when it ends).
//
// Each group of operations lives in a file of its own (store_settings.cpp, spool.cpp, ...);
// they share the private helpers below and the internal operations of store/internal.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "store/documents.h"
#include "store/fiscal.h"
#include "store/intents.h"
#include "store/spool.h"
#include "store/sqlite.h"

namespace quarnel::store {

// Settings by name ("bridge.enabled", "lan.secret", ...).
using SettingMap = std::map<std::string, Bytes, std::less<>>;

class Store;
struct PendingLookups;

struct Options {
  // Where the store tells what the shop must learn of: an empty file taken as a new store, a
  // full disk.
  base::Logger log = base::Logger();
  // The wall clock the store stamps its rows with.
  base::NowFn now = base::SystemNow();
};

// Opens or creates the database file at `path` (the data directory joined with
// "bridge.db") and brings its schema to the current version. A file of no bytes at all (one
// cut short) becomes a new store, which is logged as an error: the spool and the pairing it
// held are gone. Errors: "open store <path>: ..." when no handle could be made, "migrate store
// <path>: ..." when the file cannot be opened, read or migrated.
//
// Later, an operation that fails because the file or its disk does (damaged, read-only, an
// I/O error, a full disk) fails with "<operation> in store <path>: ..."; other failures are
// returned as SQLite or the operation gives them.
base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path,
                                          Options options = {});

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Waits for the operation in progress and closes the database; later operations fail
  // with ErrClosed.
  base::Status Close();

  // Runs `reads`, which calls this store's reads of single statements on this thread, as one
  // operation: the connection is taken once and they all read one state of the database
  // inside one transaction that changes nothing. Their own contexts still bound each of them;
  // an operation that runs a transaction of its own fails inside. Fails, and `reads` does not
  // run, when the connection cannot be had or the transaction cannot begin.
  base::Status ReadTogether(const base::Context& ctx, const std::function<void()>& reads);

  // Settings (store_settings.cpp).

  // The setting's bytes; nullopt when no row has that name.
  base::Result<std::optional<Bytes>> Setting(const base::Context& ctx, std::string_view name);
  // Writes every entry in one transaction; an empty value is stored as empty bytes.
  base::Status SetSettings(const base::Context& ctx, const SettingMap& values);
  // Writes the new pairing's settings and forgets the old pairing's data in one transaction,
  // then empties the write-ahead log so that no copy of the forgotten data stays in it.
  base::Status ForgetPairing(const base::Context& ctx, const SettingMap& values);

  // The print spool (spool.cpp).

  // For the server link.
  base::Result<Outcome> Accept(const base::Context& ctx, const Job& job);
  // Server jobs that ended and are not reported, by finish time, printer id, seq and key.
  base::Result<std::vector<Entry>> Unreported(const base::Context& ctx);
  base::Status Reported(const base::Context& ctx, std::string_view key);
  // Deletes reported rows that ended before `before`; answers how many.
  base::Result<std::int64_t> Prune(const base::Context& ctx, base::TimePoint before);

  // For the printer queues and the printer manager. `ticket_printers` are the ids whose
  // tickets the caller prints too; `server_printers` all the ids it serves.
  base::Result<std::optional<Entry>> NextOf(const base::Context& ctx,
                                            const std::vector<std::string>& ticket_printers,
                                            const std::vector<std::string>& server_printers);
  base::Result<std::optional<Entry>> NextServerOf(const base::Context& ctx,
                                                  const std::vector<std::string>& printers);
  base::Status Begin(const base::Context& ctx, std::string_view key);
  base::Status Printed(const base::Context& ctx, std::string_view key);
  base::Status Failed(const base::Context& ctx, std::string_view key, std::string_view detail,
                      bool retryable);
  base::Status Uncertain(const base::Context& ctx, std::string_view key, std::string_view detail);
  base::Status Hold(const base::Context& ctx, std::string_view key, std::string_view detail);
  // Fails every spooled server job of the printer, retryable; answers how many.
  base::Result<std::int64_t> GiveBack(const base::Context& ctx, std::string_view printer_id,
                                      std::string_view detail);
  // The printer ids with at least one spooled entry, sorted.
  base::Result<std::vector<std::string>> Waiting(const base::Context& ctx);

  // For the pages and the siblings; `key` is the page's key.
  base::Result<Entry> AcceptLocal(const base::Context& ctx, std::string_view key,
                                  std::string_view printer_id, const Bytes& bytes);
  base::Result<std::optional<Entry>> LocalEntry(const base::Context& ctx, std::string_view key);
  // Spooled tickets of those printers, leaving out the spool keys in `skip`, by receive time
  // and key, at most n.
  base::Result<std::vector<Entry>> LocalFor(const base::Context& ctx,
                                            const std::vector<std::string>& printers,
                                            const std::vector<std::string>& skip,
                                            std::int64_t n);
  // `key` is the whole spool key ("local:..."), as LocalFor answers it.
  base::Status ClaimForward(const base::Context& ctx, std::string_view key);
  base::Status Forwarded(const base::Context& ctx, std::string_view key,
                         std::string_view sibling_id, std::string_view detail);
  base::Status Unforward(const base::Context& ctx, std::string_view key, std::string_view detail);

  // For the bridge program: at start-up, jobs left printing become uncertain (answered) and
  // tickets left forwarding are spooled again.
  base::Result<std::vector<Entry>> Recover(const base::Context& ctx);
  // Spooled tickets per printer id.
  base::Result<std::map<std::string, std::int64_t>> LocalWaiting(const base::Context& ctx);

  // Documents and order numbers (documents.cpp, numbers.cpp).

  // The stored body of one kind; nullopt when the kind is not held.
  base::Result<std::optional<Bytes>> Document(const base::Context& ctx, std::string_view kind);
  // Keeps one documents fetch in one transaction: the kinds whose body is new or different
  // (answered, in no particular order), the cursor and server clock when given, the time,
  // and the block. A block that is no block fails the whole call and nothing is kept.
  base::Result<std::vector<std::string>> TakeDocuments(const base::Context& ctx,
                                                       const Documents& documents);
  // The cursor of the last documents fetch; empty when none.
  base::Result<std::string> DocumentsCursor(const base::Context& ctx);
  // When documents were last taken; the zero time when never.
  base::Result<base::TimePoint> DocumentsAt(const base::Context& ctx);
  // The documents changed after `since` (0 for all), by kind, and the revision to give back
  // next. A `since` above the store's revision (a new pairing reset it) counts as 0.
  base::Result<DocumentsPage> DocumentsSince(const base::Context& ctx, std::int64_t since);
  // The held block of order numbers; nullopt when the server has given none.
  base::Result<std::optional<NumberBlock>> Block(const base::Context& ctx);
  // The held block's next number; 0 when there is no block.
  base::Result<std::int64_t> NextNumber(const base::Context& ctx);
  // The order number for a key: the one it got before (here or, as a copy, from a sibling),
  // else the block's next. ErrNoNumberBlock, ErrNumberBlockUsedUp.
  base::Result<std::string> GiveNumber(const base::Context& ctx, std::string_view key);
  // Keeps a sibling's handed-out numbers whose keys are not held yet; answers how many.
  // `self` is this bridge's id: its own numbers are never taken as copies.
  base::Result<std::int64_t> TakeNumberCopies(const base::Context& ctx, std::string_view self,
                                              const std::vector<NumberCopy>& copies);
  // The handed-out numbers feed for the sibling `asker`: this bridge's own numbers (with
  // origin `self`) and the copies of `origins` other than the asker's, after `since`, at most
  // n (n >= 1; less counts as 1).
  base::Result<NumbersPage> PeerNumbers(const base::Context& ctx, std::string_view self,
                                        std::string_view asker,
                                        const std::vector<std::string>& origins,
                                        std::int64_t since, std::int64_t n);

  // Offline intents (intents.cpp, sending_order.cpp).

  // Records a batch in one transaction, all or nothing. A failure that names an intent is a
  // BatchError around ErrKeyRecordedOtherwise, ErrUnknownAfterIntent or ErrTooManyIntents.
  base::Result<Recorded> RecordIntents(const base::Context& ctx,
                                       const std::vector<store::Intent>& intents);
  // This bridge's own intents of `bridge_id` to send next, about n, in sending order: each
  // after the intent it follows, a receipt right behind its head, a head's group never split.
  base::Result<std::vector<store::Intent>> PendingIntents(const base::Context& ctx,
                                                          std::string_view bridge_id,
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
  // from 10 seconds with each deferral, up to 900 seconds.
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
  base::Result<std::optional<store::Intent>> Intent(const base::Context& ctx,
                                                    std::string_view key);
  // Deletes done intents settled before `cut_off`, numbers handed out before it, and receipts
  // of closed blocks issued more than 90 days ago; answers how many intents went.
  base::Result<std::int64_t> PruneOffline(const base::Context& ctx, base::TimePoint cut_off);

  // Siblings' copies of intents (sibling_copies.cpp).

  // Keeps a page of a sibling's feed; copies only ever move forward and never touch an own
  // intent. `self` is this bridge's id.
  base::Result<Copied> TakeCopies(const base::Context& ctx, std::string_view self,
                                  const std::vector<store::Intent>& rows);
  // The current revision of intents and handed-out numbers.
  base::Result<std::int64_t> IntentRev(const base::Context& ctx);
  // The siblings' feed for `asker`: own intents of `self` (with origin `self`) and the copies
  // of `origins` other than the asker's, paged as IntentsSince pages.
  base::Result<IntentsPage> PeerIntents(const base::Context& ctx, std::string_view self,
                                        std::string_view asker,
                                        const std::vector<std::string>& origins,
                                        std::int64_t since, std::int64_t n);
  // Deletes the copies and copied numbers of bridges not in `keep` from before `cut_off`,
  // but not their receipts that are not done; answers how many intent copies went.
  base::Result<std::int64_t> PruneCopies(const base::Context& ctx,
                                         const std::vector<std::string>& keep,
                                         base::TimePoint cut_off);
  // The origins with copies in "waiting" or "sending", sorted.
  base::Result<std::vector<std::string>> CopyOrigins(const base::Context& ctx);
  // The copies of `origins` to send next, about n, in sending order (as PendingIntents).
  base::Result<std::vector<store::Intent>> PendingCopies(const base::Context& ctx,
                                                         const std::vector<std::string>& origins,
                                                         std::int64_t n);
  // Copies in "waiting" or "sending", all origins.
  base::Result<std::int64_t> CopiesWaiting(const base::Context& ctx);

  // Fiscal data (fiscal.cpp).

  // Keeps the server's terms and their block; the block's numbering never goes back.
  base::Result<TakenFiscal> TakeFiscal(const base::Context& ctx, const FiscalTerms& terms);
  // Forgets the terms and closes the open blocks as "withdrawn"; answers whether terms were
  // held. When they were, the write-ahead log is emptied so that no copy of the secret stays
  // in it; when that fails the error says so and the terms stay forgotten.
  base::Result<bool> DropFiscal(const base::Context& ctx);
  // The terms held with their block; nullopt when there are none.
  base::Result<std::optional<HeldFiscal>> Fiscal(const base::Context& ctx);
  // The blocks of `bridge_id` the server still has to hear of: closed ones by closing time
  // and id, then the open block of the terms.
  base::Result<std::vector<FiscalBlock>> FiscalReportable(const base::Context& ctx,
                                                          std::string_view bridge_id);
  // Records what the server has heard of a block; an unknown block changes nothing.
  base::Status FiscalReported(const base::Context& ctx, const FiscalReport& report);
  // The receipt issued under a page's key, here or (as a copy of its intent) by a sibling.
  base::Result<std::optional<Issued>> FindReceipt(const base::Context& ctx, std::string_view key);
  // Issues a receipt under a page's key in one transaction: the number is taken from the
  // held block, `build` makes the receipt, and the receipt and its intent are recorded. A key
  // already issued answers that receipt. Any failure uses no number and writes nothing.
  base::Result<Issued> IssueReceipt(const base::Context& ctx, const ReceiptBuilder& build,
                                    std::string_view key, std::string_view order_id,
                                    std::string_view after_intent, std::string_view bridge_id,
                                    std::string_view staff_user_id,
                                    std::string_view device_clock);
  // Every receipt intent not done, own and copies, oldest first.
  base::Result<std::vector<store::Intent>> UnsentReceipts(const base::Context& ctx);
  // Own receipt intents of `bridge_id` in "waiting" or "sending".
  base::Result<std::int64_t> ReceiptsWaiting(const base::Context& ctx,
                                             std::string_view bridge_id);

 private:
  friend base::Result<std::unique_ptr<Store>> Open(const base::Context&, const std::string&,
                                                   Options);
  Store(std::unique_ptr<Connection> conn, std::string path, base::NowFn now);

  // fn(Session&) with the connection: for single statements and reads. `op` names the
  // operation in a failure of the file.
  template <typename F>
  auto run(const base::Context& ctx, std::string_view op, F&& fn) {
    return named(op, conn_->Run(ctx, std::forward<F>(fn)));
  }
  // fn(Tx&) in one transaction, rolled back whole when fn fails.
  template <typename F>
  auto inTransaction(const base::Context& ctx, std::string_view op, F&& fn) {
    return named(op, conn_->InTransaction(ctx, std::forward<F>(fn)));
  }
  // The result, its error named with the operation and the file when the file or its disk
  // failed.
  template <typename R>
  R named(std::string_view op, R result) const {
    if (result.Ok()) return result;
    std::optional<base::Error> failed = fileFailure(result.Err(), op);
    if (!failed) return result;
    return R(std::move(*failed));
  }
  std::optional<base::Error> fileFailure(const base::Error& err, std::string_view op) const;

  // Unix milliseconds of the store's clock: the time the store stamps on its rows.
  std::int64_t now() const;

  // The spool's internals (spool.cpp).

  // One row by its full spool key.
  static base::Result<std::optional<Entry>> entry(Session& session, std::string_view key);
  // A guarded change of one row: `sql` is an UPDATE whose WHERE clause names the key and
  // the states it starts from; it must change exactly one row, else ErrNotInState.
  template <typename... Args>
  base::Status move(const base::Context& ctx, std::string_view op, std::string_view key,
                    std::string_view sql, const Args&... args) {
    return run(ctx, op, [&](Session& session) -> base::Status {
      QUARNEL_ASSIGN_OR_RETURN(std::int64_t changed, session.Change(sql, args...));
      return changedOne(changed, key);
    });
  }
  static base::Status changedOne(std::int64_t changed, std::string_view key);

  // The offline intents' internals (intents.cpp).

  // Looks up, on this store's connection, what the sending order asks of the store.
  PendingLookups pendingLookups(const base::Context& ctx);
  // The feed of IntentsSince and PeerIntents: own intents of `bridge_id` and the copies of
  // `origins` (other than the asker's, when one is given) changed after `since`.
  base::Result<IntentsPage> intentsFeed(const base::Context& ctx, std::string_view bridge_id,
                                        std::string_view asker,
                                        const std::vector<std::string>& origins,
                                        std::int64_t since, std::int64_t n);

  std::unique_ptr<Connection> conn_;
  const std::string path_;
  base::NowFn now_;
};

}  // namespace quarnel::store
