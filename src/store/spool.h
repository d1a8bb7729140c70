// The print spool (the table print_job): its records, its error values, and its three facets,
// one per role: the server link's (`SpoolFacet`), the printer queues' and the printer
// manager's (`PrintingFacet`), the pages' and the siblings' (`TicketsFacet`).
//
// Server jobs and the pages' tickets share the spool. A ticket is a row with `local` set,
// the key "local:" followed by the page's key, job id "local", sequence 0 and `reported`
// set (it is never reported to the server).
//
// A ticket handed to the sibling that drives its printer, without an answer from it, may be
// that sibling's already: it is kept "forwarding" with that sibling in `forwarded_to` (the
// form every build of schema 5 reads), offered to that sibling alone and never printed here.
// The same form holds a hand-over under way: the relay, the one writer of such rows while the
// bridge runs, tells the two apart; at a start-up every such row is one without an answer.
//
// Thread-safety and lifetime: as every facet's (facet.h).
#pragma once

#include <cstdint>
#include <map>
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

// A server print job as offered.
struct Job {
  std::string key;  // the server's idempotency key
  std::string printer_id;
  std::string job_id;
  std::int64_t seq = 0;
  Bytes bytes;

  bool operator==(const Job&) const = default;
};

enum class State {
  kSpooled,   // waiting to be printed
  kPrinting,  // being sent
  kPrinted,
  kFailed,
  kUncertain,  // sending stopped after some bytes were written
  // A ticket being handed to the sibling that drives its printer; with `forwarded_to` set,
  // one handed to that sibling that has not answered (see above).
  kForwarding,
  kForwarded,  // a ticket that sibling has taken
};

// "spooled", "printing", ...: the text kept in the table.
std::string_view StateText(State state);

// A spooled job as read back.
struct Entry : Job {
  State state = State::kSpooled;
  std::string detail;
  bool retryable = false;
  bool reported = false;
  bool local = false;
  std::string forwarded_to;
  base::WallTime received_at;
  base::WallTime finished_at;  // the zero time while the job has not ended

  bool operator==(const Entry&) const = default;
};

// The spool's answer to an offered server job.
enum class Outcome : int { kAccepted = 0, kDuplicate = 1, kRequeued = 2, kSuppressed = 3 };

// "accepted", "duplicate", "requeued", "suppressed"; "Outcome(7)" for any other value.
std::string OutcomeText(Outcome outcome);

// The payload of Accept's refusals that no retry changes (a job without a key, printer id or
// job id; a job offered under a page's ticket's key): the server link refuses such a job to
// the server as unusable and goes on with the next.
struct UnusableJob {};

// "spool: job is not in the expected state", wrapped with the key: a guarded change found
// no row under the key in a state it starts from.
extern const base::Error ErrNotInState;
// "this key was used for a job on another printer"
extern const base::Error ErrKeyOtherPrinter;
// "the bridge holds as many of the pages' tickets as it takes" (500 waiting)
extern const base::Error ErrTooManyTickets;
// "this printer has as many of the pages' tickets waiting as it takes" (100 for one printer)
extern const base::Error ErrPrinterTicketsFull;

// The spool as the server link and the bridge program use it.
class SpoolFacet : public Facet {
 public:
  using Facet::Facet;

  // Offers a server job under its key. A job without a key, printer id or job id, or under
  // the key of a page's ticket, is refused with `UnusableJob`.
  base::Result<Outcome> Accept(const base::Context& ctx, const Job& job);
  // Server jobs that ended and are not reported, by finish time, printer id, seq and key;
  // their bytes are left out (empty): a report needs none.
  base::Result<std::vector<Entry>> Unreported(const base::Context& ctx);
  base::Status Reported(const base::Context& ctx, std::string_view key);
  // Deletes reported rows that ended before `before`; answers how many.
  base::Result<std::int64_t> Prune(const base::Context& ctx, base::WallTime before);

  // For the bridge program: at start-up, jobs left printing become uncertain (answered);
  // tickets left forwarding are spooled again, but those whose sending had begun
  // (`SendingTo`), which stay with their sibling, without an answer. Such a ticket keeps what
  // its sibling last answered; one with no answer yet is told of the stop.
  base::Result<std::vector<Entry>> Recover(const base::Context& ctx);
};

// The spool as the printer queues and the printer manager use it. `ticket_printers` are the
// ids whose tickets the caller prints too; `server_printers` all the ids it serves.
class PrintingFacet : public Facet {
 public:
  using Facet::Facet;

  // The next spooled entry in pick order: any entry of an id in `ticket_printers`, or a server
  // job of an id in `server_printers`; none when `server_printers` is empty.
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
  // The printer ids with at least one spooled entry of either kind, sorted.
  base::Result<std::vector<std::string>> Waiting(const base::Context& ctx);
};

// The pages' tickets, as the pages and the siblings use them; `key` is the page's key.
class TicketsFacet : public Facet {
 public:
  using Facet::Facet;

  base::Result<Entry> AcceptLocal(const base::Context& ctx, std::string_view key,
                                  std::string_view printer_id, const Bytes& bytes);
  base::Result<std::optional<Entry>> LocalEntry(const base::Context& ctx, std::string_view key);
  // Spooled tickets of those printers, leaving out the spool keys in `skip`, by receive time
  // and key, at most n.
  base::Result<std::vector<Entry>> LocalFor(const base::Context& ctx,
                                            const std::vector<std::string>& printers,
                                            const std::vector<std::string>& skip, std::int64_t n);
  // Tickets handed to one of `siblings` without an answer, leaving out the spool keys in
  // `skip`, by receive time and key, at most n. A hand-over under way is among them: the
  // caller leaves out its own.
  base::Result<std::vector<Entry>> UnansweredFor(const base::Context& ctx,
                                                 const std::vector<std::string>& siblings,
                                                 const std::vector<std::string>& skip,
                                                 std::int64_t n);
  // `key` is the whole spool key ("local:..."), as LocalFor answers it.
  // A spooled ticket becomes "forwarding".
  base::Status ClaimForward(const base::Context& ctx, std::string_view key);
  // Records, before the first byte of a hand-over is written, the sibling it goes to: from
  // then on the ticket may be that sibling's, and a start-up finds it without an answer. The
  // first one clears the detail, which told why the ticket waited here.
  base::Status SendingTo(const base::Context& ctx, std::string_view key,
                         std::string_view sibling_id);
  base::Status Forwarded(const base::Context& ctx, std::string_view key,
                         std::string_view sibling_id, std::string_view detail);
  // Back to "spooled", the sibling forgotten: for a ticket that no sibling can have taken.
  base::Status Unforward(const base::Context& ctx, std::string_view key, std::string_view detail);
  // Kept for the sibling `SendingTo` recorded, without its answer, with `detail`.
  base::Status Unanswered(const base::Context& ctx, std::string_view key, std::string_view detail);
  // Ends the tickets handed without an answer to a sibling not among `listed` (it left the
  // shop's list), which may have printed them: "uncertain", with a detail that names it, and
  // finished now. Answers them so ended, without their bytes.
  base::Result<std::vector<Entry>> EndUnanswered(const base::Context& ctx,
                                                 const std::vector<std::string>& listed);
  // The pages' tickets that wait per printer id: spooled, or handed to a sibling that has not
  // answered.
  base::Result<std::map<std::string, std::int64_t>> LocalWaiting(const base::Context& ctx);
};

}  // namespace quarnel::store
