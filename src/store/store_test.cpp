// Opening the store: the schema its steps build, migrating from every earlier version, and
// what Open refuses.
#include "store/store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <latch>
#include <thread>

#include "store/internal/schema.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using namespace std::chrono_literals;
using base::Context;
using namespace testing;  // the store's test support
using quarnel::testing::ReadFile;
using quarnel::testing::TempDir;

// Compared member by member, so a difference in declared type, nullability, default or key counts
// as a difference in the schema.
struct Column {
  std::string name;
  std::string type;
  bool not_null;
  std::string default_value;  // as declared; "-" for none
  bool primary_key;
  bool operator==(const Column&) const = default;
};

// The columns stand in index order, so the same columns in another order make a different index. A
// partial index's WHERE clause is not part of the comparison.
struct Index {
  std::string name;
  bool unique;
  std::vector<std::string> columns;
  bool operator==(const Index&) const = default;
};

struct Table {
  std::string name;
  bool without_rowid;
  std::vector<Column> columns;
  std::vector<Index> indexes;  // by name; the primary key's own index left out
  bool operator==(const Table&) const = default;
};

// Lets a failed EXPECT_EQ on two tables print them readably. It stands in the namespace of Table
// so that GoogleTest finds it by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const Table& t) {
  out << t.name << (t.without_rowid ? " WITHOUT ROWID" : "") << " (";
  for (const Column& c : t.columns) {
    out << c.name << " " << c.type << (c.not_null ? " NN" : "") << " default=" << c.default_value
        << (c.primary_key ? " PK" : "") << "; ";
  }
  out << ")";
  for (const Index& i : t.indexes) {
    out << " " << (i.unique ? "unique " : "") << i.name << "(";
    for (const std::string& c : i.columns) out << c << " ";
    out << ")";
  }
  return out;
}

// A text primary key of a WITHOUT ROWID table, which SQLite makes NOT NULL.
Column key(std::string name) { return {std::move(name), "TEXT", true, "-", true}; }
// An INTEGER PRIMARY KEY: the row id.
Column rowid(std::string name) { return {std::move(name), "INTEGER", false, "-", true}; }
// A NOT NULL column outside the primary key. The default is the SQL text as declared, so an empty
// string is written with its quotes, as "''", and "-" means that no default was declared.
Column nn(std::string name, std::string type, std::string def = "-") {
  return {std::move(name), std::move(type), true, std::move(def), false};
}

// The schema at version 5, column by column.
const std::vector<Table> kSchema = {
    {"counter", true, {key("name"), nn("value", "INTEGER")}, {}},
    {"document",
     true,
     {key("kind"), nn("body", "BLOB"), nn("rev", "INTEGER"), nn("taken_at", "INTEGER")},
     {}},
    {"fiscal_block",
     true,
     {key("block_id"), nn("bridge_id", "TEXT"), nn("scope", "TEXT"), nn("series", "TEXT"),
      nn("first_number", "INTEGER"), nn("last_number", "INTEGER"), nn("next_number", "INTEGER"),
      nn("reported_next", "INTEGER", "0"), nn("closed_reported", "INTEGER", "0"),
      nn("received_at", "INTEGER"), nn("closed_at", "INTEGER", "0"),
      nn("closed_reason", "TEXT", "''")},
     {}},
    {"fiscal_terms",
     false,
     {rowid("id"), nn("terms", "BLOB"), nn("secret", "BLOB"), nn("block_id", "TEXT"),
      nn("taken_at", "INTEGER")},
     {}},
    {"intent",
     false,
     {rowid("seq"),
      nn("key", "TEXT"),
      nn("bridge_id", "TEXT"),
      nn("staff_user_id", "TEXT"),
      nn("server_clock", "TEXT", "''"),
      nn("kind", "TEXT"),
      nn("order_id", "TEXT", "''"),
      nn("after_intent", "TEXT", "''"),
      nn("offline_printed", "TEXT", "''"),
      nn("payload", "BLOB"),
      nn("device_clock", "TEXT", "''"),
      nn("recorded_at", "INTEGER"),
      nn("state", "TEXT"),
      nn("outcome", "TEXT", "''"),
      nn("reason", "TEXT", "''"),
      nn("result_order_id", "TEXT", "''"),
      nn("order_number", "TEXT", "''"),
      nn("rev", "INTEGER"),
      nn("done_at", "INTEGER", "0"),
      nn("origin", "TEXT", "''"),
      nn("retry_at", "INTEGER", "0"),
      nn("retries", "INTEGER", "0")},
     {{"intent_kind", false, {"kind", "state"}},
      {"intent_origin", false, {"origin", "state", "seq"}},
      {"intent_rev", false, {"rev"}},
      {"intent_state", false, {"bridge_id", "state", "seq"}},
      {"sqlite_autoindex_intent_1", true, {"key"}}}},
    {"number_block",
     false,
     {rowid("id"), nn("block_id", "TEXT"), nn("prefix", "TEXT"), nn("first_number", "INTEGER"),
      nn("last_number", "INTEGER"), nn("next_number", "INTEGER"), nn("received_at", "INTEGER")},
     {}},
    {"number_given",
     true,
     {key("key"), nn("number", "TEXT"), nn("block_id", "TEXT"), nn("given_at", "INTEGER"),
      nn("origin", "TEXT", "''"), nn("rev", "INTEGER", "0")},
     {{"number_given_rev", false, {"rev"}}}},
    {"print_job",
     true,
     {key("key"), nn("printer_id", "TEXT"), nn("job_id", "TEXT"), nn("seq", "INTEGER"),
      nn("bytes", "BLOB"), nn("state", "TEXT"), nn("detail", "TEXT", "''"),
      nn("retryable", "INTEGER", "0"), nn("reported", "INTEGER", "0"), nn("received_at", "INTEGER"),
      nn("finished_at", "INTEGER", "0"), nn("local", "INTEGER", "0"),
      nn("forwarded_to", "TEXT", "''")},
     {{"print_job_in_doubt", false, {"forwarded_to", "received_at"}},
      {"print_job_queue", false, {"printer_id", "state", "seq", "received_at"}},
      {"print_job_unreported", false, {"reported", "state"}}}},
    {"receipt",
     true,
     {key("key"), nn("intent_key", "TEXT"), nn("block_id", "TEXT"), nn("number", "INTEGER"),
      nn("payload", "BLOB"), nn("issued_at", "INTEGER")},
     {{"receipt_number", true, {"block_id", "number"}}}},
    {"setting", true, {key("name"), nn("value", "BLOB")}, {}},
};

// Gives the first column of each row, in the order of the query. An error is recorded as a test
// failure, but the values read until then are still returned, so callers go on with a short list.
std::vector<std::string> column(Connection& conn, const std::string& sql) {
  std::vector<std::string> values;
  base::Status read = conn.Run(Context::Background(), [&](Session& s) -> base::Status {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, s.Query(sql));
    for (;;) {
      QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) return base::OkStatus();
      values.push_back(stmt.Text(0));
    }
  });
  EXPECT_TRUE(read.Ok()) << read.Text();
  return values;
}

// The file's tables as SQLite describes them.
std::vector<Table> describe(Connection& conn) {
  std::vector<Table> tables;
  // The names are ordered because expectSchema pairs the tables with kSchema by position; a table
  // added to kSchema has to go in at its alphabetical place. SQLite's own tables are left out.
  for (const std::string& name : column(conn,
                                        "SELECT name FROM pragma_table_list WHERE schema = 'main' "
                                        "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    // The name is pasted between quotes, which works as long as no table name holds a quote
    // itself. wr is 1 for a WITHOUT ROWID table.
    Table table{name,
                QueryInt(conn, "SELECT wr FROM pragma_table_list WHERE name = '" + name + "'") == 1,
                {},
                {}};
    base::Status read = conn.Run(Context::Background(), [&](Session& s) -> base::Status {
      QUARNEL_ASSIGN_OR_RETURN(
          Statement cols, s.Query("SELECT name, type, \"notnull\", ifnull(dflt_value, '-'), pk "
                                  "FROM pragma_table_info(?) ORDER BY cid",
                                  name));
      for (;;) {
        QUARNEL_ASSIGN_OR_RETURN(bool row, cols.Step());
        if (!row) break;
        table.columns.push_back(
            {cols.Text(0), cols.Text(1), cols.Flag(2), cols.Text(3), cols.Int(4) != 0});
      }
      // Only indexes made for a primary key are dropped. One made for a UNIQUE constraint stays,
      // which is why kSchema lists sqlite_autoindex_intent_1 for the intent table's key.
      QUARNEL_ASSIGN_OR_RETURN(
          Statement indexes,
          s.Query("SELECT name, \"unique\" FROM pragma_index_list(?) WHERE origin <> 'pk' "
                  "ORDER BY name",
                  name));
      for (;;) {
        QUARNEL_ASSIGN_OR_RETURN(bool row, indexes.Step());
        if (!row) break;
        table.indexes.push_back({indexes.Text(0), indexes.Flag(1), {}});
      }
      return base::OkStatus();
    });
    EXPECT_TRUE(read.Ok()) << read.Text();
    // The column lists are filled in after the Run above has ended, since column() starts a Run of
    // its own on the same connection.
    for (Index& index : table.indexes) {
      index.columns =
          column(conn, "SELECT name FROM pragma_index_info('" + index.name + "') ORDER BY seqno");
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

// The sizes are asserted first so that the loop stays within both lists. A failed ASSERT leaves
// only this function: the calling test runs on.
void expectSchema(Connection& conn) {
  std::vector<Table> tables = describe(conn);
  ASSERT_EQ(tables.size(), kSchema.size());
  for (std::size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(tables[i], kSchema[i]);
}

// A file at `version`, made by the store's own steps, in the journal mode given.
void makeFixture(const std::string& path, int version, const std::string& extra = "",
                 const std::string& journal = "WAL") {
  auto conn = RawConnection(path);
  // WAL mode is recorded in the file's header and so outlives this connection.
  Exec(*conn, "PRAGMA journal_mode(" + journal + ")");
  // Steps count from 1 and the array from 0: version 3 runs kSchemaSteps[0] to [2]. Version 0 runs
  // none and leaves a file without tables. The version must not exceed the number of steps.
  for (int step = 1; step <= version; ++step) {
    // The version is stamped after each step, so the file looks as if it had been migrated that
    // far and no further.
    Exec(*conn, std::string(kSchemaSteps[step - 1]) +
                    "PRAGMA user_version = " + std::to_string(step) + ";");
  }
  if (!extra.empty()) Exec(*conn, extra);
  // Closing the last connection to a WAL file moves the log into the database and removes the side
  // files, so the fixture is a single complete file when the test opens it.
  ASSERT_TRUE(conn->Close().Ok());
}

// GoogleTest builds a new fixture object for each test, so no test sees another's directory or
// clock.
class OpenTest : public ::testing::Test {
 protected:
  // Only names the file; it comes into being when something opens it.
  std::string path() const { return dir_.File("bridge.db"); }

  TempDir dir_;
  FakeClock clock_;
};

TEST_F(OpenTest, NewFileGetsEveryStep) {
  for (int round = 0; round < 2; ++round) {  // the second open changes nothing
    auto store = OpenStore(path(), clock_);
    ASSERT_NE(store, nullptr);
    // A second connection reads while the store is still open, so what it sees is what the store
    // has committed.
    auto conn = RawConnection(path());
    EXPECT_EQ(QueryInt(*conn, "PRAGMA user_version"), kSchemaVersion);
    EXPECT_EQ(QueryText(*conn, "PRAGMA journal_mode"), "wal");
    expectSchema(*conn);
    // Closed before the next round, so the second open starts from a finished file rather than
    // beside a live store.
    ASSERT_TRUE(store->Close().Ok());
  }
}

TEST_F(OpenTest, OneBlockRowAndOneTermsRow) {
  auto store = OpenStore(path(), clock_);
  auto conn = RawConnection(path());
  Exec(*conn, "INSERT INTO number_block VALUES (1, 'b', 'A', 1, 9, 1, 0)");
  // Run directly rather than through Exec, which would fail the test on the error that is wanted
  // here. The id is 2, so the row does not collide with the first one's primary key and only the
  // CHECK can refuse it.
  base::Status second = conn->Run(Context::Background(), [](Session& s) {
    return s.Exec("INSERT INTO number_block VALUES (2, 'b', 'A', 1, 9, 1, 0)");
  });
  EXPECT_EQ(second.Text(), "CHECK constraint failed: id = 1");
  second = conn->Run(Context::Background(), [](Session& s) {
    // The table is still empty and each value is non-null (x'' is an empty blob, not NULL), so
    // again only the CHECK on the id is left to fail.
    return s.Exec("INSERT INTO fiscal_terms VALUES (2, x'', x'', 'b', 0)");
  });
  EXPECT_EQ(second.Text(), "CHECK constraint failed: id = 1");
}

TEST_F(OpenTest, MigratesFromEveryEarlierVersion) {
  // Starts at 0, a file that exists but has no tables, and ends one short of the current version.
  for (int version = 0; version < kSchemaVersion; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    std::string file = dir.File("bridge.db");
    // The columns are named because later steps add more: a plain VALUES list would fit the table
    // at some versions only. At version 0 there is no print_job to insert into.
    makeFixture(file, version,
                version >= 1 ? "INSERT INTO print_job (key, printer_id, job_id, seq, bytes, "
                               "state, received_at) VALUES ('j1', 'p1', 'job', 7, x'1b40', "
                               "'printed', 5)"
                             : "");
    auto store = OpenStore(file, clock_);
    ASSERT_NE(store, nullptr);
    auto conn = RawConnection(file);
    EXPECT_EQ(QueryInt(*conn, "PRAGMA user_version"), kSchemaVersion);
    expectSchema(*conn);
    if (version >= 1) {  // the rows stay, with the later columns at their defaults
      // The parts run together: 'p1', seq 7, the bytes as hex '1B40', local 0 and an empty
      // forwarded_to in brackets give "p1" "7" "1B40" "0" "[]".
      EXPECT_EQ(QueryText(*conn,
                          "SELECT printer_id || seq || hex(bytes) || local || "
                          "'[' || forwarded_to || ']' FROM print_job"),
                "p171B400[]");
    }
  }
}

TEST_F(OpenTest, StepFourNumbersTheOrderNumbersAlreadyGiven) {
  // Two rows share given_at 100 and the third is older, so both the order by time and the order
  // within a tie are seen. The closing semicolon lets a case append another statement.
  const std::string numbers =
      "INSERT INTO number_given (key, number, block_id, given_at) VALUES "
      "('k2', 'A-0002', 'b', 100), ('k1', 'A-0001', 'b', 100), ('k3', 'A-0003', 'b', 50);";
  struct Case {
    std::string name;
    std::string extra;
    std::string revs;  // k1, k2, k3
    std::int64_t counter;
  };
  // Revisions go on from the counter "intents", by given_at and then by key. From 10, k3 (given at
  // 50) gets 11, k1 gets 12 and k2 gets 13; read back by key that is "12,13,11", and the counter
  // ends at 13. Without a counter row the count starts from 0, giving 1, 2 and 3. Without numbers
  // the counter stays at 10.
  const Case cases[] = {
      {"past the counter", numbers + "INSERT INTO counter VALUES ('intents', 10), ('documents', 4)",
       "12,13,11", 13},
      {"no counter row", numbers, "2,3,1", 3},
      {"no numbers", "INSERT INTO counter VALUES ('intents', 10)", "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir.File("bridge.db");
    makeFixture(file, 3, c.extra);
    auto store = OpenStore(file, clock_);
    ASSERT_NE(store, nullptr);
    auto conn = RawConnection(file);
    // The inner query fixes the order in which the revisions are joined. Over no rows group_concat
    // gives NULL, which ifnull turns into the empty text the last case expects.
    EXPECT_EQ(QueryText(*conn,
                        "SELECT ifnull(group_concat(rev), '') FROM "
                        "(SELECT rev FROM number_given ORDER BY key)"),
              c.revs);
    // QueryInt gives -1 when there is no row, so for "no counter row" this also shows that the
    // step created it.
    EXPECT_EQ(QueryInt(*conn, "SELECT value FROM counter WHERE name = 'intents'"), c.counter);
    // Three empty origins joined by commas leave just the two commas.
    EXPECT_EQ(QueryText(*conn, "SELECT ifnull(group_concat(origin, ','), '') FROM number_given"),
              c.revs.empty() ? "" : ",,");
  }
  // The counter "documents" is not the step's business.
  TempDir dir;
  makeFixture(dir.File("bridge.db"), 3, cases[0].extra);
  auto store = OpenStore(dir.File("bridge.db"), clock_);
  auto conn = RawConnection(dir.File("bridge.db"));
  EXPECT_EQ(QueryInt(*conn, "SELECT value FROM counter WHERE name = 'documents'"), 4);
}

// A build of this store raised files to 6 with an index for a ticket state "unanswered"; a
// build of schema 5 refused them. Opened here, such a file is at 5 again, readable by every
// build of schema 5, and its tickets handed to a sibling without an answer are still that
// sibling's: never printed here.
TEST_F(OpenTest, AFileAtSixIsBroughtBackToFive) {
  makeFixture(path(), 5,
              R"sql(
CREATE INDEX print_job_unanswered ON print_job (forwarded_to, received_at)
  WHERE state = 'unanswered';
PRAGMA user_version = 6;
INSERT INTO print_job (key, printer_id, job_id, seq, bytes, state, detail, reported, local,
                       received_at, forwarded_to)
  VALUES ('local:t1', 'sib-tcp', 'local', 0, x'1b40', 'unanswered', 'no answer', 1, 1, 5, 'b'),
         ('local:t2', 'sib-tcp', 'local', 0, x'1b40', 'spooled', '', 1, 1, 6, '');
)sql");
  for (int round = 0; round < 2; ++round) {  // the second open changes nothing
    SCOPED_TRACE(round);
    auto store = OpenStore(path(), clock_);
    ASSERT_NE(store, nullptr);
    auto conn = RawConnection(path());
    EXPECT_EQ(QueryInt(*conn, "PRAGMA user_version"), 5);
    // Fails if the extra index is still there, since describe lists each index of print_job.
    expectSchema(*conn);
    EXPECT_EQ(QueryText(*conn,
                        "SELECT group_concat(key || '|' || state || '|' || forwarded_to, ';') "
                        "FROM (SELECT * FROM print_job ORDER BY key)"),
              "local:t1|forwarding|b;local:t2|spooled|");

    // The bridge's start-up keeps it with its sibling; only the other one prints here.
    ASSERT_TRUE(store->Spool().Recover(Context::Background()).Ok());
    // Both tickets have the same printer and seq, and t1 the earlier received_at, so getting t2
    // shows that t1 is not up for printing. The next round expects t2 to be "spooled" still, so
    // looking at the next ticket must not change its state.
    auto next = store->Printing().NextOf(Context::Background(), {"sib-tcp"}, {"sib-tcp"});
    ASSERT_TRUE(next.Ok() && next->has_value());
    EXPECT_EQ((*next)->key, "local:t2");
    auto held = store->Tickets().UnansweredFor(Context::Background(), {"b"}, {}, 10);
    ASSERT_TRUE(held.Ok());
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ(held->at(0).key, "local:t1");
    ASSERT_TRUE(store->Close().Ok());
  }
}

// Left byte for byte as it is also in the rollback journal's mode, which a newer bridge may
// have chosen: switching it to the log of writes would rewrite its header. (6 is brought back,
// above.)
TEST_F(OpenTest, NewerSchemaIsRefusedAndLeftAsItIs) {
  // Two above, because one above is the version that is brought back: with schema 5 this is 7.
  const std::string newer = std::to_string(kSchemaVersion + 2);
  for (const std::string journal : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal);
    TempDir dir;
    const std::string file = dir.File("bridge.db");
    // Only the version number is raised; the tables are those of the current schema. The refusal
    // therefore has to come from the number alone.
    makeFixture(file, kSchemaVersion, "PRAGMA user_version = " + newer, journal);
    const std::string before = ReadFile(file);
    ASSERT_FALSE(before.empty());

    // Calls Open itself, since OpenStore would record the expected error as a test failure.
    auto opened = Open(Context::Background(), file, {.now = clock_.Fn()});
    ASSERT_FALSE(opened.Ok());
    EXPECT_EQ(opened.Err().Text(), "migrate store " + file + ": the store is at schema " + newer +
                                       " and this build knows " + std::to_string(kSchemaVersion) +
                                       ": it was written by a newer bridge");
    // The offsets of the bytes that changed, rather than the whole file.
    const std::string after = ReadFile(file);
    std::vector<std::size_t> changed;
    // Runs to the longer of the two lengths, so bytes added or cut off at the end count as changed
    // too.
    for (std::size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
      if (i >= before.size() || i >= after.size() || before[i] != after[i]) changed.push_back(i);
    }
    EXPECT_EQ(changed, std::vector<std::size_t>{});
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      files.push_back(entry.path().filename().string());
    }
    // No write-ahead log, shared-memory file or rollback journal may be left beside the database.
    EXPECT_EQ(files, std::vector<std::string>{"bridge.db"});
  }
}

TEST_F(OpenTest, FailingStepKeepsTheStepsBeforeIt) {
  // A table in the way of step 5 (which creates fiscal_terms before receipt).
  makeFixture(path(), 4, "CREATE TABLE receipt (x)");
  auto opened = Open(Context::Background(), path(), {.now = clock_.Fn()});
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.Err().Text(),
            "migrate store " + path() + ": schema 5: table receipt already exists");
  {
    auto conn = RawConnection(path());
    EXPECT_EQ(QueryInt(*conn, "PRAGMA user_version"), 4);
    // fiscal_terms was created before the step failed, so its absence shows that the whole step
    // was rolled back and not just the failing statement.
    EXPECT_EQ(QueryInt(*conn, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'fiscal_terms'"), 0);
    // A column that comes with step 5 is missing as well, while forwarded_to, checked next, was
    // there before the step and has to stay.
    EXPECT_EQ(QueryInt(*conn,
                       "SELECT COUNT(*) FROM pragma_table_info('intent') "
                       "WHERE name = 'retry_at'"),
              0);
    EXPECT_EQ(QueryInt(*conn,
                       "SELECT COUNT(*) FROM pragma_table_info('print_job') "
                       "WHERE name = 'forwarded_to'"),
              1);
    // Clears the obstacle, so that the second Open can get through step 5 from the version 4 left
    // behind.
    Exec(*conn, "DROP TABLE receipt");
  }
  // The next Open tries the step again.
  auto store = OpenStore(path(), clock_);
  ASSERT_NE(store, nullptr);
  auto conn = RawConnection(path());
  expectSchema(*conn);
}

// The bridge and the pairing command may open a new file at the same moment, each migrating
// it on a connection of its own: the one that loses the race for a step finds it done. So too
// for a file at 6, which one of them brings back to 5 while the other finds it done.
TEST_F(OpenTest, OpensRacingOnANewFileBothMigrateIt) {
  // Two threads meet in the critical moment only now and then, hence many rounds. Even rounds
  // start without a file, odd ones with a file at 6.
  for (int round = 0; round < 40; ++round) {
    const bool at_six = round % 2 == 1;
    SCOPED_TRACE("round " + std::to_string(round) + (at_six ? ", a file at 6" : ""));
    TempDir dir;
    const std::string file = dir.File("bridge.db");
    if (at_six) {
      makeFixture(file, 5, R"sql(
CREATE INDEX print_job_unanswered ON print_job (forwarded_to, received_at)
  WHERE state = 'unanswered';
PRAGMA user_version = 6;
INSERT INTO print_job (key, printer_id, job_id, seq, bytes, state, detail, reported, local,
                       received_at, forwarded_to)
  VALUES ('local:t1', 'sib-tcp', 'local', 0, x'1b40', 'unanswered', 'no answer', 1, 1, 5, 'b');
)sql");
    }
    // Holds each thread until both have arrived, so that neither has opened the file before the
    // other is running.
    std::latch start(2);
    // Each thread writes only its own slot and the test reads them after both joins, so no lock is
    // needed. The checks are made on the main thread.
    std::string failures[2];
    auto open = [&](int which) {
      start.arrive_and_wait();
      auto opened = Open(Context::Background(), file, {.now = clock_.Fn()});
      if (!opened.Ok()) {
        failures[which] = opened.Err().Text();
        return;
      }
      // A failure to close counts too: the other thread may still be at work on the same file.
      base::Status closed = (*opened)->Close();
      if (!closed.Ok()) failures[which] = closed.Text();
    };
    std::thread first(open, 0);
    std::thread second(open, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures[0], "");
    EXPECT_EQ(failures[1], "");
    auto conn = RawConnection(file);
    EXPECT_EQ(QueryInt(*conn, "PRAGMA user_version"), kSchemaVersion);
    expectSchema(*conn);
    if (at_six) {
      EXPECT_EQ(QueryText(*conn, "SELECT state || '|' || forwarded_to FROM print_job"),
                "forwarding|b");
    }
    // Stops at the first bad round instead of repeating its failures for the rest.
    if (HasFailure()) break;
  }
}

TEST_F(OpenTest, PathIsTakenLiterallyInTheUri) {
  // Unescaped, "?" would start the query ("a"), "#" a fragment and "%41" would read as "A".
  std::filesystem::path folder = dir_.Path() / "a?b#c%41 d";
  std::filesystem::create_directory(folder);
  std::string file = (folder / "bridge.db").string();
  auto store = OpenStore(file, clock_);
  ASSERT_NE(store, nullptr);
  // A real write, so that the check below concerns a store in use and not just one that opened.
  ASSERT_TRUE(
      store->Settings().SetSettings(Context::Background(), {{"bridge.enabled", {'1'}}}).Ok());
  ASSERT_TRUE(store->Close().Ok());
  EXPECT_TRUE(std::filesystem::exists(file));
  // Nothing was made anywhere else.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 1);
}

TEST_F(OpenTest, UnopenableFileFailsAsMigration) {
  // SQLite creates a missing file but not a missing directory, so the open itself fails, before
  // there is a version to read.
  std::string file = dir_.File("missing/bridge.db");
  auto opened = Open(Context::Background(), file, {.now = clock_.Fn()});
  ASSERT_FALSE(opened.Ok());
  EXPECT_EQ(opened.Err().Text(), "migrate store " + file + ": unable to open database file");
}

TEST_F(OpenTest, CancelledOpenFails) {
  // Cancelled before Open is called, so the result does not depend on timing.
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto opened = Open(ctx, path(), {.now = clock_.Fn()});
  ASSERT_FALSE(opened.Ok());
  // The cause must still be recognisable by base::Is under the "migrate store" text put before it.
  EXPECT_TRUE(base::Is(opened.Err(), base::ErrCanceled));
  EXPECT_EQ(opened.Err().Text(), "migrate store " + path() + ": context canceled");
}

// The pairing command writes the same file from a process of its own; here the sqlite3 shell
// holds the write lock while the store writes, which waits for it.
TEST_F(OpenTest, AWriterInAnotherProcessIsWaitedFor) {
  // Opened first, so the setting table exists for the shell's INSERT and no migration has to
  // compete for the lock.
  auto store = OpenStore(path(), clock_);
  ASSERT_NE(store, nullptr);
  // Needs the sqlite3 program on the PATH. The single quotes keep the path one word for the shell
  // that popen starts.
  FILE* shell = ::popen(("sqlite3 '" + path() + "'").c_str(), "w");
  ASSERT_NE(shell, nullptr);
  // BEGIN IMMEDIATE takes the write lock at once, and with no COMMIT sent yet the shell keeps it.
  // x'37' is the character '7', checked at the end.
  std::fputs(".timeout 5000\nBEGIN IMMEDIATE;\nINSERT INTO setting VALUES ('peers.seq', x'37');\n",
             shell);
  // The pipe is buffered: without the flush the shell might see none of this until much later, and
  // the loop below would wait in vain.
  std::fflush(shell);
  // Wait until the shell holds the lock: a writer that does not wait is then refused.
  auto probe = RawConnection(path());
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 5000) << "the shell never took the write lock";
    base::Status tried = probe->Run(Context::Background(), [](Session& s) -> base::Status {
      // Replaces the 5000 ms that RawConnection set, so a held lock shows up as an error straight
      // away.
      QUARNEL_RETURN_IF_ERROR(s.Exec("PRAGMA busy_timeout(0)"));
      QUARNEL_RETURN_IF_ERROR(s.Exec("BEGIN IMMEDIATE"));
      // When the probe does get the lock it has come before the shell, and must give it back or
      // the shell could not take it.
      return s.Exec("ROLLBACK");
    });
    if (!tried.Ok()) break;
    std::this_thread::sleep_for(1ms);
  }
  // On a thread of its own, because the main thread is about to block in SetSettings until this
  // commit frees the lock.
  std::thread committer([&] {
    std::this_thread::sleep_for(300ms);
    std::fputs("COMMIT;\n", shell);
    ::pclose(shell);
  });
  auto started = std::chrono::steady_clock::now();
  base::Status written =
      store->Settings().SetSettings(Context::Background(), {{"bridge.enabled", {'0'}}});
  auto waited = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT that follows: returning with the thread still joinable would
  // end the whole program.
  committer.join();
  EXPECT_TRUE(written.Ok()) << written.Text();
  // The commit comes 300 ms after the thread starts, which may be a little before the clock is
  // read; the lower bound leaves room for that. A write that did not wait would be far below it.
  EXPECT_GE(waited, 200ms);
  // The shell's row is read through the store, which shows that both writers' changes are in the
  // file.
  auto seq = store->Settings().Setting(Context::Background(), "peers.seq");
  ASSERT_TRUE(seq.Ok());
  EXPECT_EQ(*seq, std::optional<Bytes>(Bytes{'7'}));
}

}  // namespace
}  // namespace quarnel::store
