// Settings, counters and forgetting a pairing.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "store/internal/operations.h"
#include "store/store.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using base::Context;
using base::Result;
using namespace testing;  // the store's test support
using quarnel::testing::ReadFile;

// These tests exercise settings, counters and the forgetting of a pairing, and check the outcome
// both through the store and in the tables themselves. Writes mostly go through `store_`; `raw_`,
// a second connection to the same file, seeds old rows, plants triggers that make a chosen
// statement fail, and reads back what was committed. The counter functions take a `Tx`, so their
// tests open a connection of their own and call them inside its transaction. The tests of
// forgetting start from `fillOldPairing`, except the one where nothing is kept, and two of them
// also search the database and log files for the secret's bytes.
class SettingsTest : public testing::StoreTest {
 protected:
  // Keeps "no such row" (nullopt) apart from "stored but empty" (empty Bytes). A failed read also
  // gives nullopt, but it has already failed the test by then.
  std::optional<Bytes> setting(std::string_view name) {
    auto value = store_->Settings().Setting(ctx_, name);
    EXPECT_TRUE(value.Ok()) << value.Err().Text();
    return value.Ok() ? *value : std::nullopt;
  }
};

TEST_F(SettingsTest, AbsentEmptyAndOverwritten) {
  EXPECT_EQ(setting("bridge.enabled"), std::nullopt);

  ASSERT_TRUE(
      store_->Settings().SetSettings(ctx_, {{"lan.secret", {}}, {"bridge.enabled", B("0")}}).Ok());
  EXPECT_EQ(setting("lan.secret"), std::optional<Bytes>(Bytes{}));
  // An empty vector may have a null data pointer, which SQLite would bind as NULL; the column type
  // shows that an empty blob was stored.
  EXPECT_EQ(QueryText(*raw_, "SELECT typeof(value) FROM setting WHERE name = 'lan.secret'"),
            "blob");
  EXPECT_EQ(setting("bridge.enabled"), B("0"));

  ASSERT_TRUE(store_->Settings().SetSettings(ctx_, {{"bridge.enabled", B("1")}}).Ok());
  EXPECT_EQ(setting("bridge.enabled"), B("1"));
  EXPECT_EQ(setting("lan.secret"), std::optional<Bytes>(Bytes{}));

  // Bytes stay bytes: no text conversion, zero bytes included.
  Bytes binary = {0, 0xff, 0x80, 0};
  ASSERT_TRUE(store_->Settings().SetSettings(ctx_, {{"bridge.key", binary}}).Ok());
  EXPECT_EQ(setting("bridge.key"), binary);

  // An empty map runs no statement and still succeeds. The three rows are lan.secret,
  // bridge.enabled and bridge.key.
  ASSERT_TRUE(store_->Settings().SetSettings(ctx_, {}).Ok());
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM setting"), 3);
}

TEST_F(SettingsTest, OneFailingEntryWritesNothing) {
  // RAISE(ABORT) undoes just the refused statement and leaves the transaction open. If the map is
  // walked in name order, bridge.enabled is already inserted by then, so the count of 0 below
  // depends on the rollback of the whole transaction.
  Exec(*raw_,
       "CREATE TRIGGER refuse BEFORE INSERT ON setting WHEN NEW.name = 'peers.heard' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  base::Status written = store_->Settings().SetSettings(
      ctx_, {{"bridge.enabled", B("0")}, {"peers.heard", B("{}")}, {"peers.seq", B("9")}});
  // A failure that is not the file's or the disk's comes back without the "SetSettings in store
  // ..." prefix.
  EXPECT_EQ(written.Text(), "refused");
  EXPECT_EQ(QueryInt(*raw_, "SELECT COUNT(*) FROM setting"), 0);
}

TEST_F(SettingsTest, CancelledContextChangesNothing) {
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  base::Status written = store_->Settings().SetSettings(cancelled, {{"bridge.enabled", B("0")}});
  EXPECT_TRUE(base::Is(written.Err(), base::ErrCanceled));
  EXPECT_EQ(setting("bridge.enabled"), std::nullopt);
}

TEST_F(SettingsTest, CountersStartAtOne) {
  auto conn = RawConnection(path());
  Result<std::vector<std::int64_t>> values =
      conn->InTransaction(ctx_, [](Tx& tx) -> Result<std::vector<std::int64_t>> {
        std::vector<std::int64_t> seen;
        // Reading a counter that has no row answers 0 and creates none.
        QUARNEL_ASSIGN_OR_RETURN(std::int64_t absent, counterValue(tx, "intents"));
        seen.push_back(absent);
        for (int i = 0; i < 2; ++i) {
          QUARNEL_ASSIGN_OR_RETURN(std::int64_t bumped, bump(tx, "intents"));
          seen.push_back(bumped);
        }
        QUARNEL_ASSIGN_OR_RETURN(std::int64_t other, bump(tx, "documents"));
        seen.push_back(other);
        QUARNEL_ASSIGN_OR_RETURN(std::int64_t now, counterValue(tx, "intents"));
        seen.push_back(now);
        return seen;
      });
  ASSERT_TRUE(values.Ok()) << values.Err().Text();
  // In order: 0 for the absent row, 1 from the insert, 2 from the update on conflict, 1 for
  // "documents", which counts on its own, and 2 again because that bump left "intents" alone.
  EXPECT_EQ(*values, (std::vector<std::int64_t>{0, 1, 2, 1, 2}));
}

// The old pairing's data in every table ForgetPairing looks at; the marker stands for the
// offline QR secret.
constexpr std::string_view kMarker = "QR-SECRET-MARKER-7f3a9c";

// The intents cover both origins and both kinds, with revisions 4, 7, 8 and 9. The highest,
// copy-order at 9, equals the counter and is the one that gets deleted, so a counter merely left
// as it was can be told from one worked out anew. Inserts without a column list must match the
// table's columns in number and order.
void fillOldPairing(Connection& conn) {
  Exec(conn, R"sql(
INSERT INTO setting VALUES ('api.origin', CAST('https://old' AS BLOB)),
  ('documents.cursor', CAST('c9' AS BLOB)), ('documents.at', CAST('123' AS BLOB)),
  ('documents.serverClock', CAST('clock' AS BLOB)), ('publicname.account', x'0102');
INSERT INTO document VALUES ('fiscal', x'7b7d', 3, 1);
INSERT INTO number_block VALUES (1, 'nb', 'A', 1, 99, 5, 1);
INSERT INTO number_given (key, number, block_id, given_at, origin, rev) VALUES
  ('n1', 'A-0001', 'nb', 1, '', 2), ('n2', 'B-0001', 'sb', 1, 'sib', 3);
INSERT OR REPLACE INTO counter VALUES ('intents', 9), ('documents', 3);
INSERT INTO intent (key, bridge_id, staff_user_id, kind, payload, recorded_at, state, rev, origin)
VALUES ('own-order', 'me', 'u', 'order.create', x'7b7d', 1, 'waiting', 4, ''),
  ('own-receipt', 'me', 'u', 'receipt.issued', x'7b7d', 1, 'done', 7, ''),
  ('copy-order', 'sib', 'u', 'order.create', x'7b7d', 1, 'waiting', 9, 'sib'),
  ('copy-receipt', 'sib', 'u', 'receipt.issued', x'7b7d', 1, 'waiting', 8, 'sib');
INSERT INTO fiscal_block (block_id, bridge_id, scope, series, first_number, last_number,
  next_number, received_at, closed_at, closed_reason)
VALUES ('open', 'me', 's', 'A', 1, 10, 3, 1, 0, ''), ('old', 'me', 's', 'A', 1, 10, 10, 1, 55, 'withdrawn');
INSERT INTO receipt VALUES ('r1', 'own-receipt', 'open', 2, x'7b7d', 1);
INSERT INTO print_job (key, printer_id, job_id, seq, bytes, state, received_at)
VALUES ('j1', 'p1', 'job', 1, x'00', 'spooled', 1);
)sql");
  Exec(conn, "INSERT INTO fiscal_terms VALUES (1, CAST('{}' AS BLOB), CAST('" +
                 std::string(kMarker) + "' AS BLOB), 'open', 1)");
}

// `group_concat` over no rows gives NULL, which `ifnull` turns into "", so an empty table compares
// equal to "". Table and key are pasted into the SQL and must be plain identifiers.
std::string rows(Connection& conn, const std::string& table, const std::string& key) {
  return QueryText(conn, "SELECT ifnull(group_concat(" + key + ", ','), '') FROM (SELECT " + key +
                             " FROM " + table + " ORDER BY " + key + ")");
}

TEST_F(SettingsTest, ForgetPairingKeepsWhatBelongsToThisBridge) {
  fillOldPairing(*raw_);
  // This becomes the closing time of the block that is still open.
  clock_.Set(1000);
  ASSERT_TRUE(store_->Settings()
                  .ForgetPairing(ctx_, {{"api.origin", B("https://new")},
                                        {"bridge.id", B("me2")},
                                        {"documents.cursor", B("new")}})
                  .Ok());

  EXPECT_EQ(setting("api.origin"), B("https://new"));
  EXPECT_EQ(setting("bridge.id"), B("me2"));
  EXPECT_EQ(setting("publicname.account"), Bytes({1, 2}));
  // The caller's "new" for documents.cursor is written first and then overwritten at the end of
  // the same transaction. The three rows stay, with empty values.
  for (const char* emptied : {"documents.cursor", "documents.at", "documents.serverClock"}) {
    EXPECT_EQ(setting(emptied), std::optional<Bytes>(Bytes{})) << emptied;
  }
  EXPECT_EQ(rows(*raw_, "document", "kind"), "");
  EXPECT_EQ(rows(*raw_, "number_block", "id"), "");
  EXPECT_EQ(rows(*raw_, "number_given", "key"), "");
  EXPECT_EQ(rows(*raw_, "fiscal_terms", "id"), "");
  // Only copy-order goes: it has a foreign origin and is no receipt.
  EXPECT_EQ(rows(*raw_, "intent", "key"), "copy-receipt,own-order,own-receipt");
  EXPECT_EQ(rows(*raw_, "receipt", "key"), "r1");
  EXPECT_EQ(rows(*raw_, "print_job", "key"), "j1");
  // Block "old" keeps its closing time 55, since only a `closed_at` of 0 is replaced, but its
  // reason "withdrawn" is overwritten like that of every block.
  EXPECT_EQ(QueryText(*raw_,
                      "SELECT group_concat(block_id || ':' || closed_at || ':' || "
                      "closed_reason, ',') FROM (SELECT * FROM fiscal_block ORDER BY block_id)"),
            "old:55:replaced,open:1000:replaced");

  // The counter "documents" starts again; "intents" resumes past the highest revision kept
  // (the sibling's receipt, 8), so the feeds neither repeat kept rows nor skip new ones.
  EXPECT_EQ(rows(*raw_, "counter", "name"), "intents");
  auto conn = RawConnection(path());
  auto next =
      conn->InTransaction(ctx_, [](Tx& tx) -> Result<std::pair<std::int64_t, std::int64_t>> {
        QUARNEL_ASSIGN_OR_RETURN(std::int64_t intents, bump(tx, "intents"));
        QUARNEL_ASSIGN_OR_RETURN(std::int64_t documents, bump(tx, "documents"));
        return std::make_pair(intents, documents);
      });
  ASSERT_TRUE(next.Ok()) << next.Err().Text();
  // The kept revisions are 4, 7 and 8, so the counter is put back at 8 and the next bump gives 9.
  EXPECT_EQ(next->first, 9);
  EXPECT_EQ(next->second, 1);
}

TEST_F(SettingsTest, ForgetPairingWithNothingKeptRestartsTheCounters) {
  // The one intent is a sibling's order, so it is deleted and the statement that restores
  // "intents" selects no row.
  Exec(*raw_,
       "INSERT OR REPLACE INTO counter VALUES ('intents', 9), ('documents', 3);"
       "INSERT INTO intent (key, bridge_id, staff_user_id, kind, payload, recorded_at, state, "
       "rev, origin) VALUES ('copy', 'sib', 'u', 'order.create', x'7b7d', 1, 'done', 9, 'sib')");
  ASSERT_TRUE(store_->Settings().ForgetPairing(ctx_, {}).Ok());
  EXPECT_EQ(rows(*raw_, "counter", "name"), "");
  EXPECT_EQ(rows(*raw_, "intent", "key"), "");
}

TEST_F(SettingsTest, ForgottenSecretLeavesNoCopyInTheFiles) {
  fillOldPairing(*raw_);
  // The store's connection stays open, so this is not the last close, at which SQLite would fold
  // the log into the database and delete it.
  ASSERT_TRUE(raw_->Close().Ok());
  // The marker is in the log or the file before.
  EXPECT_NE((ReadFile(path()) + ReadFile(path() + "-wal")).find(kMarker), std::string::npos);

  ASSERT_TRUE(store_->Settings().ForgetPairing(ctx_, {{"bridge.id", B("me2")}}).Ok());
  // A deleted row's bytes can linger in a page's free space, where no query shows them, so the raw
  // file is searched.
  EXPECT_EQ(ReadFile(path()).find(kMarker), std::string::npos);
  EXPECT_EQ(ReadFile(path() + "-wal").find(kMarker), std::string::npos);
  // The TRUNCATE mode cuts the log to zero bytes; other checkpoint modes can leave old frames in
  // the file.
  EXPECT_EQ(std::filesystem::file_size(path() + "-wal"), 0u);
}

TEST_F(SettingsTest, ForgetPairingFailureWritesNothing) {
  fillOldPairing(*raw_);
  // The trigger fires for each row, so it needs the `fiscal_terms` row seeded above. By then the
  // new settings are written and documents, numbers, counters and intents are deleted, all of
  // which the rollback must bring back.
  Exec(*raw_,
       "CREATE TRIGGER refuse BEFORE DELETE ON fiscal_terms BEGIN SELECT RAISE(ABORT, 'refused'); "
       "END");
  base::Status forgot = store_->Settings().ForgetPairing(ctx_, {{"api.origin", B("https://new")}});
  EXPECT_EQ(forgot.Text(), "refused");
  EXPECT_EQ(setting("api.origin"), B("https://old"));
  EXPECT_EQ(rows(*raw_, "document", "kind"), "fiscal");
  EXPECT_EQ(QueryInt(*raw_, "SELECT value FROM counter WHERE name = 'intents'"), 9);
}

// A reader in another connection keeps the truncating checkpoint from finishing: SQLite
// answers the checkpoint as done with its "busy" column set, after waiting out the busy
// time-out (5 seconds).
TEST_F(SettingsTest, BlockedCheckpointIsAFailureButThePairingStays) {
  fillOldPairing(*raw_);
  auto reader = RawConnection(path());
  std::promise<void> reading;
  std::future<void> read = reading.get_future();
  std::latch done(1);
  std::thread holder([&] {
    (void)reader->Run(ctx_, [&](Session& s) -> base::Status {
      QUARNEL_RETURN_IF_ERROR(s.Exec("BEGIN"));
      // BEGIN alone takes no snapshot; the first read does. It must come before the signal, or the
      // checkpoint might find no reader in its way.
      QUARNEL_RETURN_IF_ERROR(s.Exec("SELECT COUNT(*) FROM setting"));
      reading.set_value();
      done.wait();
      return s.Exec("COMMIT");
    });
  });
  read.wait();

  // The reader does not hold up the commit, as the write goes to the log; it holds up the
  // checkpoint that follows, because its snapshot is older than that commit.
  base::Status forgot = store_->Settings().ForgetPairing(ctx_, {{"bridge.id", B("me2")}});
  done.count_down();
  // The thread must be joined before `holder` is destroyed, or the program terminates.
  holder.join();
  EXPECT_EQ(forgot.Text(),
            "the offline QR secret is forgotten, but the store's log of writes could not be "
            "emptied: another connection to the database kept the checkpoint from finishing");
  // An error here does not mean that nothing changed: the transaction was committed before the log
  // was to be emptied.
  EXPECT_EQ(setting("bridge.id"), B("me2"));
  EXPECT_EQ(rows(*raw_, "fiscal_terms", "id"), "");

  // Once the reader is gone the log empties.
  ASSERT_TRUE(store_->Settings().ForgetPairing(ctx_, {}).Ok());
  // The repeated call finds the secret already deleted, but it runs the checkpoint again, and that
  // clears the log.
  EXPECT_EQ(ReadFile(path() + "-wal").find(kMarker), std::string::npos);
}

}  // namespace
}  // namespace quarnel::store
