// The print spool as the server link and the bridge program use it.
#include "store/spool.h"

#include <fmt/format.h>

#include "store/internal/db.h"
#include "store/internal/spool_rows.h"

namespace quarnel::store {

using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kStoppedPrinting =
    "the bridge stopped while this job was being sent to the printer";
constexpr std::string_view kStoppedForwarding =
    "the bridge stopped while handing this ticket to its printer's bridge";
constexpr std::string_view kStoppedSending =
    "the bridge stopped while this ticket waited for the answer of its printer's own bridge, "
    "which may have printed it; it is offered to it again and not printed here";

}  // namespace

std::string OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAccepted:
      return "accepted";
    case Outcome::kDuplicate:
      return "duplicate";
    case Outcome::kRequeued:
      return "requeued";
    case Outcome::kSuppressed:
      return "suppressed";
  }
  return fmt::format("Outcome({})", static_cast<int>(outcome));
}

Result<Outcome> SpoolFacet::Accept(const Context& ctx, const Job& job) {
  if (job.key.empty() || job.printer_id.empty() || job.job_id.empty()) {
    return Error::WithPayload("spool: a job needs a key, a printer id and a job id", UnusableJob{});
  }
  return db_.inTransaction(ctx, "Accept", [&](Tx& tx) -> Result<Outcome> {
    QUARNEL_ASSIGN_OR_RETURN(Statement held,
                             tx.Query("SELECT state, local FROM print_job WHERE key = ?", job.key));
    QUARNEL_ASSIGN_OR_RETURN(bool found, held.Step());
    if (!found) {
      QUARNEL_RETURN_IF_ERROR(
          tx.Exec("INSERT INTO print_job (key, printer_id, job_id, seq, bytes, state, received_at) "
                  "VALUES (?, ?, ?, ?, ?, 'spooled', ?)",
                  job.key, job.printer_id, job.job_id, job.seq, job.bytes, db_.now()));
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
Result<std::vector<Entry>> SpoolFacet::Unreported(const Context& ctx) {
  // Without the bytes, SQLite's sorter holds no job's ticket either.
  static const std::string sql = selectEntries(
      "WHERE reported = 0 AND local = 0 AND state IN ('printed', 'failed', 'uncertain') "
      "ORDER BY finished_at, printer_id, seq, key",
      JobBytes::kLeftOut);
  return db_.run(ctx, "Unreported", [&](Session& session) -> Result<std::vector<Entry>> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql));
    return scanEntries(stmt);
  });
}

Status SpoolFacet::Reported(const Context& ctx, std::string_view key) {
  return moveEntry(db_, ctx, "Reported", key,
                   "UPDATE print_job SET reported = 1 "
                   "WHERE key = ? AND state IN ('printed', 'failed', 'uncertain')",
                   key);
}

Result<std::int64_t> SpoolFacet::Prune(const Context& ctx, base::WallTime before) {
  return db_.run(ctx, "Prune", [&](Session& session) {
    return session.Change(
        "DELETE FROM print_job WHERE reported = 1 AND finished_at > 0 AND finished_at < ?",
        base::UnixMillis(before));
  });
}

Result<std::vector<Entry>> SpoolFacet::Recover(const Context& ctx) {
  static const std::string sql =
      selectEntries("WHERE state = 'printing' ORDER BY printer_id, seq, received_at, key");
  return db_.inTransaction(ctx, "Recover", [&](Tx& tx) -> Result<std::vector<Entry>> {
    std::vector<Entry> printing;
    {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Query(sql));
      QUARNEL_ASSIGN_OR_RETURN(printing, scanEntries(stmt));
    }
    const std::int64_t finished = db_.now();
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("UPDATE print_job SET state = 'uncertain', detail = ?, finished_at = ? "
                "WHERE state = 'printing'",
                kStoppedPrinting, finished));
    // A hand-over whose sending had begun may have reached the sibling, which may have taken
    // it: it stays with that sibling. No hand-over runs now, so each of them is one without an
    // answer; what the sibling said to an earlier one stays its detail.
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("UPDATE print_job SET detail = ? "
                "WHERE state = 'forwarding' AND forwarded_to <> '' AND detail = ''",
                kStoppedSending));
    QUARNEL_RETURN_IF_ERROR(
        tx.Exec("UPDATE print_job SET state = 'spooled', detail = ? "
                "WHERE state = 'forwarding' AND forwarded_to = ''",
                kStoppedForwarding));
    for (Entry& entry : printing) {
      entry.state = State::kUncertain;
      entry.detail = std::string(kStoppedPrinting);
      entry.finished_at = base::FromUnixMillis(finished);
    }
    return printing;
  });
}

}  // namespace quarnel::store
