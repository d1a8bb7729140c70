// The print spool: server jobs and the pages' tickets in the table print_job.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/quote.h"
#include "store/spool_queries.h"
#include "store/store.h"

namespace quarnel::store {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

const Error ErrNotInState("spool: job is not in the expected state");
const Error ErrKeyOtherPrinter("this key was used for a job on another printer");
const Error ErrTooManyTickets("the bridge holds as many of the pages' tickets as it takes");
const Error ErrPrinterTicketsFull(
    "this printer has as many of the pages' tickets waiting as it takes");

namespace {

constexpr std::string_view kStateTexts[] = {"spooled", "printing",   "printed",  "failed",
                                            "uncertain", "forwarding", "forwarded"};

// Tickets waiting (spooled, printing or forwarding) that the spool takes, in all and for one
// printer.
constexpr std::int64_t kMaxTickets = 500;
constexpr std::int64_t kMaxPrinterTickets = 100;

constexpr std::string_view kLocalPrefix = "local:";
constexpr std::string_view kStoppedPrinting =
    "the bridge stopped while this job was being sent to the printer";
constexpr std::string_view kStoppedForwarding =
    "the bridge stopped while handing this ticket to its printer's bridge";

// The columns scanEntry reads, in its order.
std::string selectEntries(std::string_view rest) {
  return fmt::format(
      "SELECT key, printer_id, job_id, seq, bytes, state, detail, retryable, reported, local, "
      "received_at, finished_at, forwarded_to FROM print_job {}",
      rest);
}

Result<Entry> scanEntry(const Statement& stmt) {
  Entry entry;
  entry.key = stmt.Text(0);
  entry.printer_id = stmt.Text(1);
  entry.job_id = stmt.Text(2);
  entry.seq = stmt.Int(3);
  entry.bytes = stmt.Blob(4);
  std::string state = stmt.Text(5);
  const auto* known = std::find(std::begin(kStateTexts), std::end(kStateTexts), state);
  if (known == std::end(kStateTexts)) {
    return Error(fmt::format("spool: job {} is in the unknown state {}", base::Quote(entry.key),
                             base::Quote(state)));
  }
  entry.state = static_cast<State>(known - std::begin(kStateTexts));
  entry.detail = stmt.Text(6);
  entry.retryable = stmt.Flag(7);
  entry.reported = stmt.Flag(8);
  entry.local = stmt.Flag(9);
  entry.received_at = base::FromUnixMillis(stmt.Int(10));
  std::int64_t finished = stmt.Int(11);
  entry.finished_at = finished == 0 ? base::kZeroTime : base::FromUnixMillis(finished);
  entry.forwarded_to = stmt.Text(12);
  return entry;
}

Result<std::vector<Entry>> scanEntries(Statement& stmt) {
  std::vector<Entry> entries;
  for (;;) {
    QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return entries;
    QUARNEL_ASSIGN_OR_RETURN(Entry entry, scanEntry(stmt));
    entries.push_back(std::move(entry));
  }
}

Result<std::optional<Entry>> scanFirst(Statement& stmt) {
  QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return std::optional<Entry>();
  QUARNEL_ASSIGN_OR_RETURN(Entry entry, scanEntry(stmt));
  return std::optional<Entry>(std::move(entry));
}

// Whether `a` comes before `b` in the pick order: by seq, then received_at, then key (compared
// byte by byte, as SQLite compares text).
bool pickedBefore(const Entry& a, const Entry& b) {
  return std::tie(a.seq, a.received_at, a.key) < std::tie(b.seq, b.received_at, b.key);
}

void bindList(Statement& stmt, int& index, const std::vector<std::string>& values) {
  for (const std::string& value : values) stmt.Bind(++index, value);
}

}  // namespace

// Tickets carry sequence 0, so they come before every server job of their printer.
const std::string kPickAny = selectEntries(
    "WHERE printer_id = ? AND state = 'spooled' ORDER BY seq, received_at, key LIMIT 1");
const std::string kPickServerJob = selectEntries(
    "WHERE printer_id = ? AND state = 'spooled' AND local = 0 "
    "ORDER BY seq, received_at, key LIMIT 1");
// Tickets are stored as reported, so the spooled ones are found through print_job_unreported
// without reading the rows that ended.
const std::string kWaitingTickets =
    "SELECT printer_id FROM print_job WHERE reported = 1 AND state = 'spooled' AND local = 1";

std::string_view StateText(State state) { return kStateTexts[static_cast<int>(state)]; }

std::string OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAccepted: return "accepted";
    case Outcome::kDuplicate: return "duplicate";
    case Outcome::kRequeued: return "requeued";
    case Outcome::kSuppressed: return "suppressed";
  }
  return fmt::format("Outcome({})", static_cast<int>(outcome));
}

Status Store::changedOne(std::int64_t changed, std::string_view key) {
  if (changed == 1) return base::OkStatus();
  return base::WrapText(ErrNotInState, fmt::format("{}: {}", ErrNotInState.Text(), key));
}

Result<std::optional<Entry>> Store::entry(Session& session, std::string_view key) {
  static const std::string sql = selectEntries("WHERE key = ?");
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql, key));
  return scanFirst(stmt);
}

// For the server link.

Result<Outcome> Store::Accept(const Context& ctx, const Job& job) {
  if (job.key.empty() || job.printer_id.empty() || job.job_id.empty()) {
    return Error::WithPayload("spool: a job needs a key, a printer id and a job id", UnusableJob{});
  }
  return inTransaction(ctx, "Accept", [&](Tx& tx) -> Result<Outcome> {
    QUARNEL_ASSIGN_OR_RETURN(Statement held,
                             tx.Query("SELECT state, local FROM print_job WHERE key = ?", job.key));
    QUARNEL_ASSIGN_OR_RETURN(bool found, held.Step());
    if (!found) {
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO print_job (key, printer_id, job_id, seq, bytes, state, received_at) "
                  "VALUES (?, ?, ?, ?, ?, 'spooled', ?)",
                  job.key, job.printer_id, job.job_id, job.seq, job.bytes, now()));
      return Outcome::kAccepted;
    }
    if (held.Flag(1)) {
      return Error::WithPayload(
          fmt::format("spool: the server offered a job under the key of a local one: {}", job.key),
          UnusableJob{});
    }
    const std::string state = held.Text(0);
    if (state == StateText(State::kSpooled)) return Outcome::kDuplicate;
    if (state == StateText(State::kFailed)) {
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("UPDATE print_job SET state = 'spooled', detail = '', retryable = 0, "
                  "reported = 0, finished_at = 0 WHERE key = ?",
                  job.key));
      return Outcome::kRequeued;
    }
    // Being printed or ended here: an ended job's result is reported again.
    if (state == StateText(State::kPrinted) || state == StateText(State::kUncertain)) {
      QUARNEL_RETURN_IF_ERROR(tx.Exec("UPDATE print_job SET reported = 0 WHERE key = ?", job.key));
    }
    return Outcome::kSuppressed;
  });
}

// The rows are sorted by their keys alone and then read one by one: sorting whole rows would
// hold every unreported job's bytes in SQLite's sorter, as many as the server has not heard
// of. One read transaction keeps the two steps on one state of the file.
Result<std::vector<Entry>> Store::Unreported(const Context& ctx) {
  return inTransaction(ctx, "Unreported", [&](Tx& tx) -> Result<std::vector<Entry>> {
    std::vector<std::string> keys;
    {
      QUARNEL_ASSIGN_OR_RETURN(
          Statement stmt,
          tx.Query("SELECT key FROM print_job "
                   "WHERE reported = 0 AND local = 0 AND state IN ('printed', 'failed', 'uncertain') "
                   "ORDER BY finished_at, printer_id, seq, key"));
      for (;;) {
        QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
        if (!row) break;
        keys.push_back(stmt.Text(0));
      }
    }
    std::vector<Entry> entries;
    entries.reserve(keys.size());
    for (const std::string& key : keys) {
      QUARNEL_ASSIGN_OR_RETURN(std::optional<Entry> found, entry(tx, key));
      if (found) entries.push_back(std::move(*found));
    }
    return entries;
  });
}

Status Store::Reported(const Context& ctx, std::string_view key) {
  return move(ctx, "Reported", key,
              "UPDATE print_job SET reported = 1 "
              "WHERE key = ? AND state IN ('printed', 'failed', 'uncertain')",
              key);
}

Result<std::int64_t> Store::Prune(const Context& ctx, base::TimePoint before) {
  return run(ctx, "Prune", [&](Session& session) {
    return session.Change(
        "DELETE FROM print_job WHERE reported = 1 AND finished_at > 0 AND finished_at < ?",
        base::UnixMillis(before));
  });
}

// For the printer queues and the printer manager.

// One pick per printer through print_job_queue, whose order within a printer's spooled rows
// is the pick order, so each reads only the rows it passes over (for server jobs, the
// printer's tickets before them); the earliest of them is the next job.
Result<std::optional<Entry>> Store::NextOf(const Context& ctx,
                                           const std::vector<std::string>& ticket_printers,
                                           const std::vector<std::string>& server_printers) {
  if (server_printers.empty()) return std::optional<Entry>();
  return run(ctx, "NextOf", [&](Session& session) -> Result<std::optional<Entry>> {
    std::optional<Entry> next;
    std::vector<std::string_view> picked;
    auto pick = [&](const std::string& printer, const std::string& sql) -> Status {
      if (std::find(picked.begin(), picked.end(), printer) != picked.end()) {
        return base::OkStatus();
      }
      picked.push_back(printer);
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql, printer));
      QUARNEL_ASSIGN_OR_RETURN(std::optional<Entry> first, scanFirst(stmt));
      if (first && (!next || pickedBefore(*first, *next))) next = std::move(first);
      return base::OkStatus();
    };
    // A printer whose tickets the caller prints gives any entry; the others server jobs only.
    for (const std::string& printer : ticket_printers) {
      QUARNEL_RETURN_IF_ERROR(pick(printer, kPickAny));
    }
    for (const std::string& printer : server_printers) {
      QUARNEL_RETURN_IF_ERROR(pick(printer, kPickServerJob));
    }
    return next;
  });
}

Result<std::optional<Entry>> Store::NextServerOf(const Context& ctx,
                                                 const std::vector<std::string>& printers) {
  return NextOf(ctx, {}, printers);
}

Status Store::Begin(const Context& ctx, std::string_view key) {
  return move(ctx, "Begin", key,
              "UPDATE print_job SET state = 'printing' WHERE key = ? AND state = 'spooled'", key);
}

Status Store::Printed(const Context& ctx, std::string_view key) {
  return move(ctx, "Printed", key,
              "UPDATE print_job SET state = 'printed', finished_at = ? "
              "WHERE key = ? AND state = 'printing'",
              now(), key);
}

Status Store::Failed(const Context& ctx, std::string_view key, std::string_view detail,
                     bool retryable) {
  return move(ctx, "Failed", key,
              "UPDATE print_job SET state = 'failed', detail = ?, retryable = ?, finished_at = ? "
              "WHERE key = ? AND state IN ('printing', 'spooled')",
              detail, retryable, now(), key);
}

Status Store::Uncertain(const Context& ctx, std::string_view key, std::string_view detail) {
  return move(ctx, "Uncertain", key,
              "UPDATE print_job SET state = 'uncertain', detail = ?, finished_at = ? "
              "WHERE key = ? AND state = 'printing'",
              detail, now(), key);
}

Status Store::Hold(const Context& ctx, std::string_view key, std::string_view detail) {
  return move(ctx, "Hold", key,
              "UPDATE print_job SET state = 'spooled', detail = ? "
              "WHERE key = ? AND state = 'printing' AND local = 1",
              detail, key);
}

Result<std::int64_t> Store::GiveBack(const Context& ctx, std::string_view printer_id,
                                     std::string_view detail) {
  return run(ctx, "GiveBack", [&](Session& session) {
    return session.Change(
        "UPDATE print_job SET state = 'failed', detail = ?, retryable = 1, finished_at = ? "
        "WHERE printer_id = ? AND state = 'spooled' AND local = 0",
        detail, now(), printer_id);
  });
}

Result<std::vector<std::string>> Store::Waiting(const Context& ctx) {
  return run(ctx, "Waiting", [&](Session& session) -> Result<std::vector<std::string>> {
    QUARNEL_ASSIGN_OR_RETURN(
        Statement stmt,
        session.Query(
            "SELECT DISTINCT printer_id FROM print_job WHERE state = 'spooled' ORDER BY printer_id"));
    std::vector<std::string> ids;
    for (;;) {
      QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) return ids;
      ids.push_back(stmt.Text(0));
    }
  });
}

// For the pages and the siblings.

Result<Entry> Store::AcceptLocal(const Context& ctx, std::string_view key,
                                 std::string_view printer_id, const Bytes& bytes) {
  if (key.empty() || printer_id.empty()) {
    return Error("spool: a local job needs a key and a printer id");
  }
  const std::string spool_key = std::string(kLocalPrefix) + std::string(key);
  return inTransaction(ctx, "AcceptLocal", [&](Tx& tx) -> Result<Entry> {
    QUARNEL_ASSIGN_OR_RETURN(std::optional<Entry> held, entry(tx, spool_key));
    if (held) {
      // A server job may carry any key, "local:..." included; it is not a ticket to answer.
      if (!held->local) {
        return Error(fmt::format(
            "spool: a page's ticket was offered under the key of a server job: {}", spool_key));
      }
      if (held->printer_id != printer_id) return ErrKeyOtherPrinter;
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
      QUARNEL_ASSIGN_OR_RETURN(
          Statement counted,
          tx.Query("SELECT COUNT(*), COALESCE(SUM(printer_id = ?), 0) FROM print_job "
                   "WHERE local = 1 AND state IN ('spooled', 'printing', 'forwarding')",
                   printer_id));
      QUARNEL_RETURN_IF_ERROR(counted.Step().AsStatus());
      if (counted.Int(0) >= kMaxTickets) return ErrTooManyTickets;
      if (counted.Int(1) >= kMaxPrinterTickets) return ErrPrinterTicketsFull;
    }
    const std::int64_t received = now();
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("INSERT INTO print_job "
                "(key, printer_id, job_id, seq, bytes, state, reported, local, received_at) "
                "VALUES (?, ?, 'local', 0, ?, 'spooled', 1, 1, ?)",
                spool_key, printer_id, bytes, received));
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

Result<std::optional<Entry>> Store::LocalEntry(const Context& ctx, std::string_view key) {
  static const std::string sql = selectEntries("WHERE key = ? AND local = 1");
  return run(ctx, "LocalEntry", [&](Session& session) -> Result<std::optional<Entry>> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt,
                             session.Query(sql, std::string(kLocalPrefix) + std::string(key)));
    return scanFirst(stmt);
  });
}

Result<std::vector<Entry>> Store::LocalFor(const Context& ctx,
                                           const std::vector<std::string>& printers,
                                           const std::vector<std::string>& skip, std::int64_t n) {
  if (printers.empty() || n <= 0) return std::vector<Entry>();
  std::string skipped;
  if (!skip.empty()) {
    skipped = fmt::format(" AND key NOT IN ({})", Session::Placeholders(skip.size()));
  }
  const std::string sql = selectEntries(fmt::format(
      "WHERE local = 1 AND state = 'spooled' AND printer_id IN ({}){} "
      "ORDER BY received_at, key LIMIT ?",
      Session::Placeholders(printers.size()), skipped));
  return run(ctx, "LocalFor", [&](Session& session) -> Result<std::vector<Entry>> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Prepare(sql));
    int index = 0;
    bindList(stmt, index, printers);
    bindList(stmt, index, skip);
    stmt.Bind(++index, n);
    return scanEntries(stmt);
  });
}

Status Store::ClaimForward(const Context& ctx, std::string_view key) {
  return move(ctx, "ClaimForward", key,
              "UPDATE print_job SET state = 'forwarding' "
              "WHERE key = ? AND state = 'spooled' AND local = 1",
              key);
}

Status Store::Forwarded(const Context& ctx, std::string_view key, std::string_view sibling_id,
                        std::string_view detail) {
  return move(ctx, "Forwarded", key,
              "UPDATE print_job SET state = 'forwarded', forwarded_to = ?, detail = ?, "
              "finished_at = ? WHERE key = ? AND state = 'forwarding'",
              sibling_id, detail, now(), key);
}

Status Store::Unforward(const Context& ctx, std::string_view key, std::string_view detail) {
  return move(ctx, "Unforward", key,
              "UPDATE print_job SET state = 'spooled', detail = ? "
              "WHERE key = ? AND state = 'forwarding'",
              detail, key);
}

// For the bridge program.

Result<std::vector<Entry>> Store::Recover(const Context& ctx) {
  static const std::string sql =
      selectEntries("WHERE state = 'printing' ORDER BY printer_id, seq, received_at, key");
  return inTransaction(ctx, "Recover", [&](Tx& tx) -> Result<std::vector<Entry>> {
    std::vector<Entry> printing;
    {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Query(sql));
      QUARNEL_ASSIGN_OR_RETURN(printing, scanEntries(stmt));
    }
    const std::int64_t finished = now();
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("UPDATE print_job SET state = 'uncertain', detail = ?, finished_at = ? "
                "WHERE state = 'printing'",
                kStoppedPrinting, finished));
    QUARNEL_RETURN_IF_ERROR(tx.Exec(
        "UPDATE print_job SET state = 'spooled', detail = ? WHERE state = 'forwarding'",
        kStoppedForwarding));
    for (Entry& entry : printing) {
      entry.state = State::kUncertain;
      entry.detail = std::string(kStoppedPrinting);
      entry.finished_at = base::FromUnixMillis(finished);
    }
    return printing;
  });
}

Result<std::map<std::string, std::int64_t>> Store::LocalWaiting(const Context& ctx) {
  return run(ctx, "LocalWaiting",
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
