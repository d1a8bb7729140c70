// Reading the spool's rows, the state texts kept in them, and the guarded change of a row.
#include "store/internal/spool_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"

namespace quarnel::store {

using base::Error;
using base::Result;
using base::Status;

const Error ErrNotInState("spool: job is not in the expected state");

namespace {

// Every build of schema 5 reads these and no other: a row holds no text outside them
// (store/schema.h).
constexpr std::string_view kStateTexts[] = {"spooled",   "printing",   "printed",  "failed",
                                            "uncertain", "forwarding", "forwarded"};

}  // namespace

// The enumerator's value is the index, so `kStateTexts` must list its texts in the order of
// `State`: kFailed is 3 and gives "failed". `scanEntry` uses the same order backwards.
std::string_view StateText(State state) { return kStateTexts[static_cast<int>(state)]; }

// The column order is a contract with `scanEntry`, which reads by position. When the bytes are
// left out, an empty BLOB literal takes their place, so the columns after it keep their numbers.
std::string selectEntries(std::string_view rest, JobBytes bytes) {
  return fmt::format(
      "SELECT key, printer_id, job_id, seq, {}, state, detail, retryable, reported, local, "
      "received_at, finished_at, forwarded_to FROM print_job {}",
      bytes == JobBytes::kRead ? "bytes" : "x''", rest);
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
  // Zero in the table marks a job that has not ended, so it becomes the zero time and not the
  // first moment of 1970.
  entry.finished_at = finished == 0 ? base::kZeroTime : base::FromUnixMillis(finished);
  entry.forwarded_to = stmt.Text(12);
  return entry;
}

// One row with an unknown state fails the whole list: the entries read before it are dropped and
// the error is answered.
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

// `changed` is the row count of a change guarded by key and state. Zero covers both a missing row
// and a row in another state; the error does not tell the two apart.
Status changedOne(std::int64_t changed, std::string_view key) {
  if (changed == 1) return base::OkStatus();
  return base::WrapText(ErrNotInState, fmt::format("{}: {}", ErrNotInState.Text(), key));
}

Result<std::optional<Entry>> entryOf(Session& session, std::string_view key) {
  static const std::string sql = selectEntries("WHERE key = ?");
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql, key));
  return scanFirst(stmt);
}

}  // namespace quarnel::store
