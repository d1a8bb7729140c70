// The print spool as the printer queues and the printer manager use it.
#include <algorithm>
#include <tuple>

#include "store/internal/db.h"
#include "store/internal/spool_rows.h"
#include "store/spool.h"

namespace quarnel::store {

using base::Context;
using base::Result;
using base::Status;

namespace {

// Whether `a` comes before `b` in the pick order: by seq, then received_at, then key (compared
// byte by byte, as SQLite compares text).
bool pickedBefore(const Entry& a, const Entry& b) {
  return std::tie(a.seq, a.received_at, a.key) < std::tie(b.seq, b.received_at, b.key);
}

// The next spooled entry of one printer in pick order: any entry, or its server jobs only.
// Tickets carry sequence 0, so they come before every server job of their printer.
const std::string kPickAny = selectEntries(
    "WHERE printer_id = ? AND state = 'spooled' ORDER BY seq, received_at, key LIMIT 1");
const std::string kPickServerJob = selectEntries(
    "WHERE printer_id = ? AND state = 'spooled' AND local = 0 "
    "ORDER BY seq, received_at, key LIMIT 1");

}  // namespace

// One pick per printer through print_job_queue, whose order within a printer's spooled rows
// is the pick order, so each reads only the rows it passes over (for server jobs, the
// printer's tickets before them); the earliest of them is the next job.
Result<std::optional<Entry>> PrintingFacet::NextOf(
    const Context& ctx, const std::vector<std::string>& ticket_printers,
    const std::vector<std::string>& server_printers) {
  if (server_printers.empty()) return std::optional<Entry>();
  return db_.run(ctx, "NextOf", [&](Session& session) -> Result<std::optional<Entry>> {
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

Result<std::optional<Entry>> PrintingFacet::NextServerOf(const Context& ctx,
                                                         const std::vector<std::string>& printers) {
  return NextOf(ctx, {}, printers);
}

Status PrintingFacet::Begin(const Context& ctx, std::string_view key) {
  return moveEntry(db_, ctx, "Begin", key,
                   "UPDATE print_job SET state = 'printing' WHERE key = ? AND state = 'spooled'",
                   key);
}

Status PrintingFacet::Printed(const Context& ctx, std::string_view key) {
  return moveEntry(db_, ctx, "Printed", key,
                   "UPDATE print_job SET state = 'printed', finished_at = ? "
                   "WHERE key = ? AND state = 'printing'",
                   db_.now(), key);
}

Status PrintingFacet::Failed(const Context& ctx, std::string_view key, std::string_view detail,
                             bool retryable) {
  return moveEntry(
      db_, ctx, "Failed", key,
      "UPDATE print_job SET state = 'failed', detail = ?, retryable = ?, finished_at = ? "
      "WHERE key = ? AND state IN ('printing', 'spooled')",
      detail, retryable, db_.now(), key);
}

Status PrintingFacet::Uncertain(const Context& ctx, std::string_view key, std::string_view detail) {
  return moveEntry(db_, ctx, "Uncertain", key,
                   "UPDATE print_job SET state = 'uncertain', detail = ?, finished_at = ? "
                   "WHERE key = ? AND state = 'printing'",
                   detail, db_.now(), key);
}

Status PrintingFacet::Hold(const Context& ctx, std::string_view key, std::string_view detail) {
  return moveEntry(db_, ctx, "Hold", key,
                   "UPDATE print_job SET state = 'spooled', detail = ? "
                   "WHERE key = ? AND state = 'printing' AND local = 1",
                   detail, key);
}

Result<std::int64_t> PrintingFacet::GiveBack(const Context& ctx, std::string_view printer_id,
                                             std::string_view detail) {
  return db_.run(ctx, "GiveBack", [&](Session& session) {
    return session.Change(
        "UPDATE print_job SET state = 'failed', detail = ?, retryable = 1, finished_at = ? "
        "WHERE printer_id = ? AND state = 'spooled' AND local = 0",
        detail, db_.now(), printer_id);
  });
}

// The flag is 0 or 1: naming both lets print_job_unreported find the spooled rows by their
// state, where print_job_queue, led by the printer, would be read whole, ended rows and all.
Result<std::vector<std::string>> PrintingFacet::Waiting(const Context& ctx) {
  return db_.run(ctx, "Waiting", [&](Session& session) -> Result<std::vector<std::string>> {
    QUARNEL_ASSIGN_OR_RETURN(
        Statement stmt,
        session.Query("SELECT DISTINCT printer_id FROM print_job "
                      "WHERE reported IN (0, 1) AND state = 'spooled' ORDER BY printer_id"));
    std::vector<std::string> ids;
    for (;;) {
      QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) return ids;
      ids.push_back(stmt.Text(0));
    }
  });
}

}  // namespace quarnel::store
