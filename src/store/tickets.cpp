// The pages' tickets in the print spool, as the pages and the siblings use them.
#include <fmt/format.h>

#include "store/internal/db.h"
#include "store/internal/spool_rows.h"
#include "store/spool.h"

namespace quarnel::store {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

// The named refusals of AcceptLocal. This one is for a key already held; the other two are only
// for a new key, since a held one is answered before anything is counted.
const Error ErrKeyOtherPrinter("this key was used for a job on another printer");
const Error ErrTooManyTickets("the bridge holds as many of the pages' tickets as it takes");
const Error ErrPrinterTicketsFull(
    "this printer has as many of the pages' tickets waiting as it takes");

namespace {

// Tickets waiting (spooled, printing or forwarding, which holds those handed to a sibling that
// did not answer) that the spool takes, in all and for one printer.
constexpr std::int64_t kMaxTickets = 500;
// Both limits are compared with >= before the insert, so a printer's 100th waiting ticket is taken
// and the 101st refused.
constexpr std::int64_t kMaxPrinterTickets = 100;

// Binds each value to the next parameter and leaves `index` at the last one bound, so lists and
// single values can follow one another. SQLite numbers parameters from 1, so callers start at 0,
// and they must bind in the order of the ? marks.
void bindList(Statement& stmt, int& index, const std::vector<std::string>& values) {
  for (const std::string& value : values) stmt.Bind(++index, value);
}

// Tickets are stored as reported. The reads of the waiting ones name that flag and their states
// as a list, so that print_job_unreported finds them by both of its columns without reading the
// rows that ended (states joined by OR would leave SQLite the flag alone): all of them, with
// those of one printer, for the limits; and the printer of each, for the status.
constexpr std::string_view kCountTickets =
    "SELECT COUNT(*), COALESCE(SUM(printer_id = ?), 0) FROM print_job "
    "WHERE reported = 1 AND local = 1 AND state IN ('spooled', 'printing', 'forwarding')";
// A forwarding ticket counts here only once its sibling is named, so one between ClaimForward and
// SendingTo is left out, although it counts towards the limits.
constexpr std::string_view kWaitingTickets =
    "SELECT printer_id FROM print_job WHERE reported = 1 AND local = 1 AND "
    "state IN ('spooled', 'forwarding') AND (state = 'spooled' OR forwarded_to <> '')";

// A ticket handed to a sibling without an answer, as schema 5 keeps it: "forwarding" with the
// sibling named. The index print_job_in_doubt holds these rows.
constexpr std::string_view kInDoubt = "state = 'forwarding' AND forwarded_to <> ''";
// The detail of such a ticket ended because its sibling left the shop's list, around its id.
constexpr std::string_view kHandedTo = "handed to ";
// For a sibling "s2" the row reads "handed to s2, which did not answer and has left ...".
// EndUnanswered joins the pieces twice, in SQL and in C++.
constexpr std::string_view kLeftTheList =
    ", which did not answer and has left the shop's list; it may have printed there";

// At most `n` of the pages' tickets that meet `which` and whose `column` is one of `ids`, but
// for the keys of `skip`, oldest first.
Result<std::vector<Entry>> localTickets(Db& db, const Context& ctx, const char* op,
                                        std::string_view which, std::string_view column,
                                        const std::vector<std::string>& ids,
                                        const std::vector<std::string>& skip, std::int64_t n) {
  // The check on `n` matters because SQLite takes a negative LIMIT as no limit at all.
  if (ids.empty() || n <= 0) return std::vector<Entry>();
  std::string skipped;
  if (!skip.empty()) {
    skipped = fmt::format(" AND key NOT IN ({})", Session::Placeholders(skip.size()));
  }
  // `which` and `column` go into the SQL as they are, so they must be fixed text from this code;
  // ids, keys and the limit are bound. The key in the order settles tickets received in the same
  // millisecond.
  const std::string sql =
      selectEntries(fmt::format("WHERE local = 1 AND {} AND {} IN ({}){} "
                                "ORDER BY received_at, key LIMIT ?",
                                which, column, Session::Placeholders(ids.size()), skipped));
  return db.run(ctx, op, [&](Session& session) -> Result<std::vector<Entry>> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Prepare(sql));
    // With 3 ids and 2 keys to skip, the ids are parameters 1 to 3, the keys 4 and 5, and the
    // limit 6.
    int index = 0;
    bindList(stmt, index, ids);
    bindList(stmt, index, skip);
    stmt.Bind(++index, n);
    return scanEntries(stmt);
  });
}

}  // namespace

// Looking up, counting and inserting share one transaction, so the limits hold for the spool the
// row goes into. A key offered again for the same printer adds no row: it answers the held ticket
// with the bytes first stored, whatever its state, and only a failed one is changed.
Result<Entry> TicketsFacet::AcceptLocal(const Context& ctx, std::string_view key,
                                        std::string_view printer_id, const Bytes& bytes) {
  if (key.empty() || printer_id.empty()) {
    return Error("spool: a local job needs a key and a printer id");
  }
  // LocalEntry adds the same prefix. The methods that move a ticket bind the key as given, so they
  // need the entry's key, prefix included.
  const std::string spool_key = std::string(kLocalPrefix) + std::string(key);
  return db_.inTransaction(ctx, "AcceptLocal", [&](Tx& tx) -> Result<Entry> {
    QUARNEL_ASSIGN_OR_RETURN(std::optional<Entry> held, entryOf(tx, spool_key));
    if (held) {
      // A server job may carry any key, "local:..." included; it is not a ticket to answer.
      if (!held->local) {
        return Error(fmt::format(
            "spool: a page's ticket was offered under the key of a server job: {}", spool_key));
      }
      if (held->printer_id != printer_id) return ErrKeyOtherPrinter;
      // A failed ticket goes back to waiting. It keeps its received_at, so LocalFor, which reads
      // oldest first, gives it its old place. The entry in hand gets the same changes as the row,
      // which saves reading it again.
      if (held->state == State::kFailed) {
        QUARNEL_RETURN_IF_ERROR(
            tx.Exec("UPDATE print_job SET state = 'spooled', detail = '', retryable = 0, "
                    "finished_at = 0 WHERE key = ?",
                    spool_key));
        held->state = State::kSpooled;
        held->detail.clear();
        held->retryable = false;
        held->finished_at = base::kZeroTime;
      }
      return std::move(*held);
    }
    {
      // The aggregates give one row even for an empty spool (COALESCE turns the NULL sum into 0),
      // so only Step's error is looked at. Column 0 counts all tickets, column 1 those of this
      // printer.
      QUARNEL_ASSIGN_OR_RETURN(Statement counted, tx.Query(kCountTickets, printer_id));
      QUARNEL_RETURN_IF_ERROR(counted.Step().AsStatus());
      if (counted.Int(0) >= kMaxTickets) return ErrTooManyTickets;
      if (counted.Int(1) >= kMaxPrinterTickets) return ErrPrinterTicketsFull;
    }
    // Read once, so that the row and the entry answered carry the same time.
    const std::int64_t received = db_.now();
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO print_job "
                "(key, printer_id, job_id, seq, bytes, state, reported, local, received_at) "
                "VALUES (?, ?, 'local', 0, ?, 'spooled', 1, 1, ?)",
                spool_key, printer_id, bytes, received));
    // Built from the values just inserted instead of read back, so a change to the insert has to
    // be made here too. The state is left to Entry's default.
    Entry added;
    added.key = spool_key;
    added.printer_id = std::string(printer_id);
    added.job_id = "local";
    added.bytes = bytes;
    added.reported = true;
    added.local = true;
    added.received_at = base::FromUnixMillis(received);
    return added;
  });
}

// Takes the key as the page gave it, without the prefix. A server job stored under the same spool
// key does not match.
Result<std::optional<Entry>> TicketsFacet::LocalEntry(const Context& ctx, std::string_view key) {
  static const std::string sql = selectEntries("WHERE key = ? AND local = 1");
  return db_.run(ctx, "LocalEntry", [&](Session& session) -> Result<std::optional<Entry>> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt,
                             session.Query(sql, std::string(kLocalPrefix) + std::string(key)));
    return scanFirst(stmt);
  });
}

// Reading claims nothing: a ticket comes back on each call while it stays spooled, unless its key
// is in `skip`.
Result<std::vector<Entry>> TicketsFacet::LocalFor(const Context& ctx,
                                                  const std::vector<std::string>& printers,
                                                  const std::vector<std::string>& skip,
                                                  std::int64_t n) {
  return localTickets(db_, ctx, "LocalFor", "state = 'spooled'", "printer_id", printers, skip, n);
}

Result<std::vector<Entry>> TicketsFacet::UnansweredFor(const Context& ctx,
                                                       const std::vector<std::string>& siblings,
                                                       const std::vector<std::string>& skip,
                                                       std::int64_t n) {
  return localTickets(db_, ctx, "UnansweredFor", kInDoubt, "forwarded_to", siblings, skip, n);
}

// First step of a handover. The state in the WHERE makes the claim exclusive: of two callers, the
// second finds no spooled row to update. SendingTo then names the sibling, and Forwarded,
// Unforward or Unanswered records the outcome.
Status TicketsFacet::ClaimForward(const Context& ctx, std::string_view key) {
  return moveEntry(db_, ctx, "ClaimForward", key,
                   "UPDATE print_job SET state = 'forwarding' "
                   "WHERE key = ? AND state = 'spooled' AND local = 1",
                   key);
}

// From here the ticket meets kInDoubt, so it is found as unanswered even if no outcome is ever
// recorded. SQLite evaluates the CASE on the row as it was: a first sending drops the detail left
// by an earlier Unforward, while a repeated one keeps what Unanswered noted.
Status TicketsFacet::SendingTo(const Context& ctx, std::string_view key,
                               std::string_view sibling_id) {
  return moveEntry(db_, ctx, "SendingTo", key,
                   "UPDATE print_job SET forwarded_to = ?, "
                   "detail = CASE forwarded_to WHEN '' THEN '' ELSE detail END "
                   "WHERE key = ? AND state = 'forwarding'",
                   sibling_id, key);
}

// The sibling took the ticket. No update in these methods starts from "forwarded", so this ends
// it.
Status TicketsFacet::Forwarded(const Context& ctx, std::string_view key,
                               std::string_view sibling_id, std::string_view detail) {
  return moveEntry(db_, ctx, "Forwarded", key,
                   "UPDATE print_job SET state = 'forwarded', forwarded_to = ?, detail = ?, "
                   "finished_at = ? WHERE key = ? AND state = 'forwarding'",
                   sibling_id, detail, db_.now(), key);
}

// Back to waiting, for LocalFor to find again. Clearing forwarded_to takes the ticket out of doubt
// and makes the next SendingTo count as a first one.
Status TicketsFacet::Unforward(const Context& ctx, std::string_view key, std::string_view detail) {
  return moveEntry(db_, ctx, "Unforward", key,
                   "UPDATE print_job SET state = 'spooled', detail = ?, forwarded_to = '' "
                   "WHERE key = ? AND state = 'forwarding'",
                   detail, key);
}

// Changes the detail only: the ticket stays in doubt, keeps counting towards the limits and can
// still be moved by Forwarded or Unforward. It matches only after SendingTo has named a sibling.
Status TicketsFacet::Unanswered(const Context& ctx, std::string_view key, std::string_view detail) {
  return moveEntry(db_, ctx, "Unanswered", key,
                   fmt::format("UPDATE print_job SET detail = ? WHERE key = ? AND {}", kInDoubt),
                   detail, key);
}

Result<std::vector<Entry>> TicketsFacet::EndUnanswered(const Context& ctx,
                                                       const std::vector<std::string>& listed) {
  std::string left;
  // With an empty list no sibling is listed, so the clause is dropped and every ticket in doubt
  // ends.
  if (!listed.empty()) {
    left = fmt::format(" AND forwarded_to NOT IN ({})", Session::Placeholders(listed.size()));
  }
  // Select and update share this condition and one transaction, so the entries answered are
  // exactly the rows ended. The select has to run first, since ended rows no longer match.
  const std::string which = fmt::format("WHERE local = 1 AND {}{}", kInDoubt, left);
  const std::string select =
      selectEntries(which + " ORDER BY received_at, key", JobBytes::kLeftOut);
  const std::string end = fmt::format(
      "UPDATE print_job SET state = 'uncertain', detail = ? || forwarded_to || ?, "
      "finished_at = ? {}",
      which);
  return db_.inTransaction(ctx, "EndUnanswered", [&](Tx& tx) -> Result<std::vector<Entry>> {
    std::vector<Entry> ended;
    {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Prepare(select));
      int index = 0;
      bindList(stmt, index, listed);
      QUARNEL_ASSIGN_OR_RETURN(ended, scanEntries(stmt));
    }
    if (ended.empty()) return ended;
    const std::int64_t finished = db_.now();
    {
      // With two siblings listed, the detail's pieces are parameters 1 and 2, the time 3 and the
      // ids 4 and 5.
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Prepare(end));
      int index = 0;
      stmt.Bind(++index, kHandedTo);
      stmt.Bind(++index, kLeftTheList);
      stmt.Bind(++index, finished);
      bindList(stmt, index, listed);
      QUARNEL_RETURN_IF_ERROR(stmt.Step().AsStatus());
    }
    for (Entry& e : ended) {
      e.state = State::kUncertain;
      e.detail = std::string(kHandedTo) + e.forwarded_to + std::string(kLeftTheList);
      e.finished_at = base::FromUnixMillis(finished);
    }
    return ended;
  });
}

// Rows for p1, p2 and p1 give {p1: 2, p2: 1}. A printer with nothing waiting is absent from the
// map, not 0.
Result<std::map<std::string, std::int64_t>> TicketsFacet::LocalWaiting(const Context& ctx) {
  return db_.run(ctx, "LocalWaiting",
                 [&](Session& session) -> Result<std::map<std::string, std::int64_t>> {
                   QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(kWaitingTickets));
                   std::map<std::string, std::int64_t> counts;
                   for (;;) {
                     QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
                     if (!row) return counts;
                     ++counts[stmt.Text(0)];
                   }
                 });
}

}  // namespace quarnel::store
