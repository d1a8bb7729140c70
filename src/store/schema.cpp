// The schema steps of bridge.db, one per version, the migration that applies the missing ones under
// the write lock and refuses a file of a newer bridge, and the way back from the spent version 6.
#include "store/internal/schema.h"

#include <fmt/format.h>

#include <optional>

namespace quarnel::store {

const std::array<std::string_view, kSchemaVersion> kSchemaSteps = {
    // 1: the print spool.
    R"sql(
CREATE TABLE print_job (
  key TEXT PRIMARY KEY,
  printer_id TEXT NOT NULL,
  job_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  bytes BLOB NOT NULL,
  state TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  retryable INTEGER NOT NULL DEFAULT 0,
  reported INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL,
  finished_at INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE INDEX print_job_queue ON print_job (printer_id, state, seq, received_at);
CREATE INDEX print_job_unreported ON print_job (reported, state);
)sql",
    // 2: settings.
    R"sql(
CREATE TABLE setting (
  name TEXT PRIMARY KEY,
  value BLOB NOT NULL
) WITHOUT ROWID;
)sql",
    // 3: the pages' tickets, documents, order numbers, intents and revision counters.
    R"sql(
ALTER TABLE print_job ADD COLUMN local INTEGER NOT NULL DEFAULT 0;
CREATE TABLE document (
  kind TEXT PRIMARY KEY,
  body BLOB NOT NULL,
  rev INTEGER NOT NULL,
  taken_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE number_block (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  block_id TEXT NOT NULL,
  prefix TEXT NOT NULL,
  first_number INTEGER NOT NULL,
  last_number INTEGER NOT NULL,
  next_number INTEGER NOT NULL,
  received_at INTEGER NOT NULL
);
CREATE TABLE number_given (
  key TEXT PRIMARY KEY,
  number TEXT NOT NULL,
  block_id TEXT NOT NULL,
  given_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE intent (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL UNIQUE,
  bridge_id TEXT NOT NULL,
  staff_user_id TEXT NOT NULL,
  server_clock TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  order_id TEXT NOT NULL DEFAULT '',
  after_intent TEXT NOT NULL DEFAULT '',
  offline_printed TEXT NOT NULL DEFAULT '',
  payload BLOB NOT NULL,
  device_clock TEXT NOT NULL DEFAULT '',
  recorded_at INTEGER NOT NULL,
  state TEXT NOT NULL,
  outcome TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  result_order_id TEXT NOT NULL DEFAULT '',
  order_number TEXT NOT NULL DEFAULT '',
  rev INTEGER NOT NULL,
  done_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX intent_state ON intent (bridge_id, state, seq);
CREATE INDEX intent_rev ON intent (rev);
CREATE TABLE counter (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
    // 4: siblings' copies and forwarded tickets. The numbers handed out before this step
    // get consecutive revisions just past the counter "intents", in (given_at, key) order,
    // and the counter moves to the last of them.
    R"sql(
ALTER TABLE intent ADD COLUMN origin TEXT NOT NULL DEFAULT '';
CREATE INDEX intent_origin ON intent (origin, state, seq);
ALTER TABLE number_given ADD COLUMN origin TEXT NOT NULL DEFAULT '';
ALTER TABLE number_given ADD COLUMN rev INTEGER NOT NULL DEFAULT 0;
CREATE INDEX number_given_rev ON number_given (rev);
UPDATE number_given
  SET rev = COALESCE((SELECT value FROM counter WHERE name = 'intents'), 0) + numbered.n
  FROM (SELECT key, ROW_NUMBER() OVER (ORDER BY given_at, key) AS n FROM number_given) AS numbered
  WHERE numbered.key = number_given.key;
INSERT INTO counter (name, value) VALUES ('intents', 0) ON CONFLICT (name) DO NOTHING;
UPDATE counter SET value = value + (SELECT COUNT(*) FROM number_given) WHERE name = 'intents';
ALTER TABLE print_job ADD COLUMN forwarded_to TEXT NOT NULL DEFAULT '';
)sql",
    // 5: fiscal data and deferred intents.
    R"sql(
CREATE TABLE fiscal_terms (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  terms BLOB NOT NULL,
  secret BLOB NOT NULL,
  block_id TEXT NOT NULL,
  taken_at INTEGER NOT NULL
);
CREATE TABLE fiscal_block (
  block_id TEXT PRIMARY KEY,
  bridge_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  series TEXT NOT NULL,
  first_number INTEGER NOT NULL,
  last_number INTEGER NOT NULL,
  next_number INTEGER NOT NULL,
  reported_next INTEGER NOT NULL DEFAULT 0,
  closed_reported INTEGER NOT NULL DEFAULT 0,
  received_at INTEGER NOT NULL,
  closed_at INTEGER NOT NULL DEFAULT 0,
  closed_reason TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
CREATE TABLE receipt (
  key TEXT PRIMARY KEY,
  intent_key TEXT NOT NULL,
  block_id TEXT NOT NULL,
  number INTEGER NOT NULL,
  payload BLOB NOT NULL,
  issued_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE UNIQUE INDEX receipt_number ON receipt (block_id, number);
ALTER TABLE intent ADD COLUMN retry_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE intent ADD COLUMN retries INTEGER NOT NULL DEFAULT 0;
CREATE INDEX intent_kind ON intent (kind, state);
)sql",
};

namespace {

base::Result<int> userVersion(Session& session) {
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query("PRAGMA user_version"));
  QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  return row ? static_cast<int>(stmt.Int(0)) : 0;
}

// A file at 6 was raised by a build of this store whose one step 6 added an index for a state
// "unanswered" of the pages' tickets; it is brought back to 5 (`bringBack`).
constexpr int kBroughtBack = 6;

base::Status knownVersion(int version) {
  if (version <= kSchemaVersion || version == kBroughtBack) return base::OkStatus();
  return base::Error(fmt::format(
      "the store is at schema {} and this build knows {}: it was written by a newer bridge",
      version, kSchemaVersion));
}

// Its tickets of that state become what they are in schema 5: "forwarding" with the sibling
// they were handed to, which this store reads as handed to that sibling without an answer, so
// they stay in doubt and are never printed here.
constexpr std::string_view kBringBack = R"sql(
UPDATE print_job SET state = 'forwarding' WHERE state = 'unanswered';
DROP INDEX IF EXISTS print_job_unanswered;
PRAGMA user_version = 5;
)sql";

// An index that a build of schema 5 neither needs nor minds, made outside the steps when it is
// missing: the pages' tickets handed to a sibling, by sibling.
constexpr std::string_view kInDoubtIndex = "print_job_in_doubt";
constexpr std::string_view kInDoubt = R"sql(
CREATE INDEX IF NOT EXISTS print_job_in_doubt ON print_job (forwarded_to, received_at)
  WHERE state = 'forwarding' AND forwarded_to <> '';
)sql";

// Only when it is missing, so that a file the store may not write opens all the same.
base::Status indexBesideTheSteps(Session& session) {
  {
    QUARNEL_ASSIGN_OR_RETURN(
        Statement stmt,
        session.Query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                      kInDoubtIndex));
    QUARNEL_ASSIGN_OR_RETURN(bool found, stmt.Step());
    if (found) return base::OkStatus();
  }
  return session.InWriteTransaction([&](Tx& tx) { return tx.Script(kInDoubt); });
}

base::Status bringBack(Session& session) {
  return session.InWriteTransaction([&](Tx& tx) -> base::Status {
    QUARNEL_ASSIGN_OR_RETURN(int now, userVersion(tx));
    if (now != kBroughtBack) return base::OkStatus();  // another process did it meanwhile
    base::Status applied = tx.Script(kBringBack);
    if (!applied.Ok()) return base::Wrap(applied.Err(), "schema 6 brought back to 5");
    return base::OkStatus();
  });
}

}  // namespace

base::Status refuseNewer(Session& session) {
  QUARNEL_ASSIGN_OR_RETURN(int version, userVersion(session));
  return knownVersion(version);
}

// Another process (the pairing command beside the running bridge) may migrate the same file
// at the same moment. Each step therefore takes the write lock first and reads the version
// again under it: a step the other process applied meanwhile is skipped.
base::Result<int> migrate(Session& session) {
  QUARNEL_ASSIGN_OR_RETURN(int version, userVersion(session));
  QUARNEL_RETURN_IF_ERROR(knownVersion(version));
  if (version == kBroughtBack) QUARNEL_RETURN_IF_ERROR(bringBack(session));
  std::optional<int> found;  // the version under the first step's lock
  for (int step = version + 1; step <= kSchemaVersion; ++step) {
    QUARNEL_RETURN_IF_ERROR(session.InWriteTransaction([&](Tx& tx) -> base::Status {
      QUARNEL_ASSIGN_OR_RETURN(int now, userVersion(tx));
      if (!found) found = now;
      QUARNEL_RETURN_IF_ERROR(knownVersion(now));
      if (now >= step) return base::OkStatus();
      base::Status applied = tx.Script(kSchemaSteps[step - 1]);
      if (!applied.Ok()) return base::Wrap(applied.Err(), fmt::format("schema {}", step));
      return tx.Exec(fmt::format("PRAGMA user_version = {}", step));
    }));
  }
  QUARNEL_RETURN_IF_ERROR(indexBesideTheSteps(session));
  return found.value_or(version);
}

}  // namespace quarnel::store
