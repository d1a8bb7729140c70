#include "store/internal/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "store/testing/internal/raw_sql.h"
#include "store/testing/store.h"

namespace quarnel::store {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Result;
using base::Status;
using namespace testing;  // the store's test support
using quarnel::testing::TempDir;

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = RawConnection(dir_.File("test.db"));
    Exec(*conn_, "PRAGMA journal_mode(WAL); CREATE TABLE t (k TEXT PRIMARY KEY, v BLOB NOT NULL)");
  }

  // Holds the connection on a thread of its own, from when it returns until `let_go` is
  // counted down.
  std::thread hold(std::latch& let_go) {
    auto holding = std::make_shared<std::promise<void>>();
    std::future<void> held = holding->get_future();
    std::thread holder([this, holding, &let_go] {
      (void)conn_->Run(Context::Background(), [&](Session&) {
        holding->set_value();
        let_go.wait();
        return base::OkStatus();
      });
    });
    held.wait();
    return holder;
  }

  TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, EmptyBytesAreAZeroLengthBlob) {
  Status inserted = conn_->Run(Context::Background(), [](Session& s) {
    return s.Exec("INSERT INTO t (k, v) VALUES (?, ?)", "empty", Bytes{});
  });
  ASSERT_TRUE(inserted.Ok()) << inserted.Text();
  EXPECT_EQ(QueryText(*conn_, "SELECT typeof(v) FROM t WHERE k = 'empty'"), "blob");
  EXPECT_EQ(QueryInt(*conn_, "SELECT length(v) FROM t WHERE k = 'empty'"), 0);
}

TEST_F(ConnectionTest, FailureRollsTheWholeTransactionBack) {
  Status failed = conn_->InTransaction(Context::Background(), [](Tx& tx) -> Status {
    QUARNEL_RETURN_IF_ERROR(tx.Exec("INSERT INTO t (k, v) VALUES ('a', x'01')"));
    return tx.Exec("INSERT INTO t (k, v) VALUES ('a', x'02')");  // same key
  });
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Text(), "UNIQUE constraint failed: t.k");
  ASSERT_NE(base::As<SqliteCode>(failed.Err()), nullptr);
  EXPECT_EQ(base::As<SqliteCode>(failed.Err())->code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(QueryInt(*conn_, "SELECT COUNT(*) FROM t"), 0);

  // The connection is out of the transaction and takes the next one.
  Status next = conn_->InTransaction(Context::Background(), [](Tx& tx) {
    return tx.Exec("INSERT INTO t (k, v) VALUES ('a', x'01')");
  });
  EXPECT_TRUE(next.Ok()) << next.Text();
  EXPECT_EQ(QueryInt(*conn_, "SELECT COUNT(*) FROM t"), 1);
}

TEST_F(ConnectionTest, CancelInTheMiddleOfATransactionRollsItBack) {
  Context ctx = Context::Background().WithCancel();
  Result<int> done = conn_->InTransaction(ctx, [&](Tx& tx) -> Result<int> {
    QUARNEL_RETURN_IF_ERROR(tx.Exec("INSERT INTO t (k, v) VALUES ('a', x'01')"));
    ctx.Cancel();
    QUARNEL_RETURN_IF_ERROR(tx.Exec("INSERT INTO t (k, v) VALUES ('b', x'01')"));
    return 1;
  });
  ASSERT_FALSE(done.Ok());
  EXPECT_TRUE(base::Is(done.Err(), base::ErrCanceled)) << done.Err().Text();
  EXPECT_EQ(QueryInt(*conn_, "SELECT COUNT(*) FROM t"), 0);

  // Cancelled after its last statement: the commit does not happen either.
  Context late = Context::Background().WithCancel();
  Status uncommitted = conn_->InTransaction(late, [&](Tx& tx) -> Status {
    QUARNEL_RETURN_IF_ERROR(tx.Exec("INSERT INTO t (k, v) VALUES ('a', x'01')"));
    late.Cancel();
    return base::OkStatus();
  });
  EXPECT_TRUE(base::Is(uncommitted.Err(), base::ErrCanceled));
  EXPECT_EQ(QueryInt(*conn_, "SELECT COUNT(*) FROM t"), 0);
}

TEST_F(ConnectionTest, CancelAbortsARunningStatement) {
  Exec(*conn_, "INSERT INTO t (k, v) VALUES ('a', x'01')");
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  // Counting to ten thousand million takes minutes unless it is interrupted.
  Status counted = conn_->InTransaction(ctx, [](Tx& tx) -> Status {
    QUARNEL_RETURN_IF_ERROR(tx.Exec("UPDATE t SET v = x'02'"));
    return tx.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000000) "
        "SELECT COUNT(*) FROM n");
  });
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(base::Is(counted.Err(), base::ErrCanceled)) << counted.Text();
  EXPECT_EQ(QueryText(*conn_, "SELECT hex(v) FROM t"), "01");
}

TEST_F(ConnectionTest, WaitingForTheConnectionHonoursTheContext) {
  std::latch let_go(1);
  std::thread holder = hold(let_go);

  Status waited = conn_->Run(Context::Background().WithTimeout(50ms),
                             [](Session&) { return base::OkStatus(); });
  EXPECT_TRUE(base::Is(waited.Err(), base::ErrDeadlineExceeded)) << waited.Text();

  let_go.count_down();
  holder.join();
  Status after = conn_->Run(Context::Background().WithTimeout(5s),
                            [](Session& s) { return s.Exec("SELECT 1"); });
  EXPECT_TRUE(after.Ok()) << after.Text();
}

// Waiters are woken one at a time; those that give up meanwhile must not leave the others
// asleep. The others' long deadlines turn a lost wake-up into a failure instead of a hang.
TEST_F(ConnectionTest, EveryWaiterGetsItsTurnWhenOthersGiveUp) {
  std::latch let_go(1);
  std::thread holder = hold(let_go);
  std::vector<Status> patient(4), hasty(4);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      patient[i] = conn_->Run(Context::Background().WithTimeout(10s),
                              [](Session& s) { return s.Exec("SELECT 1"); });
    });
    waiters.emplace_back([&, i] {
      hasty[i] = conn_->Run(Context::Background().WithTimeout(30ms),
                            [](Session& s) { return s.Exec("SELECT 1"); });
    });
  }
  std::this_thread::sleep_for(100ms);  // the hasty ones have given up
  let_go.count_down();
  holder.join();
  for (std::thread& t : waiters) t.join();
  for (const Status& s : hasty) {
    EXPECT_TRUE(base::Is(s.Err(), base::ErrDeadlineExceeded)) << s.Text();
  }
  for (const Status& s : patient) EXPECT_TRUE(s.Ok()) << s.Text();
}

// Every waiter learns of a close: each either had its turn before it or is refused, long
// before its own deadline would end its wait.
TEST_F(ConnectionTest, EveryWaiterLearnsOfTheClose) {
  const auto started = std::chrono::steady_clock::now();
  std::latch let_go(1);
  std::thread holder = hold(let_go);
  // The close waits first, so that it is likely to come before most of the others.
  std::thread closer([&] { EXPECT_TRUE(conn_->Close().Ok()); });
  std::this_thread::sleep_for(20ms);
  std::vector<Status> results(6);
  std::vector<std::thread> waiters;
  for (Status& result : results) {
    waiters.emplace_back([&] {
      result = conn_->Run(Context::Background().WithTimeout(10s),
                          [](Session& s) { return s.Exec("SELECT 1"); });
    });
  }
  std::this_thread::sleep_for(50ms);  // every one of them waits
  let_go.count_down();
  holder.join();
  closer.join();
  for (std::thread& t : waiters) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  for (const Status& s : results) {
    EXPECT_TRUE(s.Ok() || base::Is(s.Err(), ErrClosed)) << s.Text();
  }
}

TEST_F(ConnectionTest, AnOperationAskingForItsOwnConnectionFails) {
  Status outer = conn_->Run(Context::Background(), [&](Session&) {
    return conn_->Run(Context::Background(), [](Session&) { return base::OkStatus(); });
  });
  EXPECT_TRUE(base::Is(outer.Err(), ErrReentered));
}

// Reads taken together see one state of the database although another connection writes
// meanwhile; each runs under its own context; a transaction of its own and a close are
// refused inside; afterwards an operation inside another is refused again.
TEST_F(ConnectionTest, ReadsTakenTogether) {
  Exec(*conn_, "INSERT INTO t (k, v) VALUES ('a', x'01')");
  std::unique_ptr<Connection> other = RawConnection(dir_.File("test.db"));
  auto count = [&](const Context& ctx) {
    return conn_->Run(ctx, [](Session& s) -> Result<std::int64_t> {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, s.Query("SELECT COUNT(*) FROM t"));
      QUARNEL_RETURN_IF_ERROR(stmt.Step().AsStatus());
      return stmt.Int(0);
    });
  };
  std::vector<std::string> seen;
  auto note = [&](const Result<std::int64_t>& r) {
    seen.push_back(r.Ok() ? std::to_string(*r) : r.Err().Text());
  };
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  Status together = conn_->ReadTogether(Context::Background(), [&] {
    note(count(Context::Background()));
    Exec(*other, "INSERT INTO t (k, v) VALUES ('b', x'02')");
    note(count(cancelled));
    note(count(Context::Background()));
    Status own = conn_->Run(Context::Background(), [](Session& s) {
      return s.InTransaction([](Tx&) { return base::OkStatus(); });
    });
    seen.push_back(own.Ok() ? "own transaction ran" : "own transaction refused");
    seen.push_back(Is(conn_->Close().Err(), ErrReentered) ? "close refused" : "close ran");
  });
  ASSERT_TRUE(together.Ok()) << together.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", base::ErrCanceled.Text(), "1",
                                            "own transaction refused", "close refused"}));
  EXPECT_EQ(*count(Context::Background()), 2);
  Status nested = conn_->Run(Context::Background(), [&](Session&) {
    return conn_->Run(Context::Background(), [](Session&) { return base::OkStatus(); });
  });
  EXPECT_TRUE(Is(nested.Err(), ErrReentered));
}

// Nothing inside reads taken together changes the file, whatever kind of write is tried: each
// is refused as SQLite refuses a write to a read-only database, a statement prepared before
// the reads as well, and the connection takes writes again afterwards, also when the reads'
// context ended meanwhile.
TEST_F(ConnectionTest, ReadsTakenTogetherWriteNothing) {
  constexpr char kInsert[] = "INSERT INTO t (k, v) VALUES (?, x'01')";
  Exec(*conn_, "CREATE TABLE kept (k TEXT)");
  auto insert = [&](const char* key) {
    return conn_->Run(Context::Background(), [&](Session& s) { return s.Exec(kInsert, key); });
  };
  ASSERT_TRUE(insert("before").Ok());  // the statement is kept prepared from now on
  struct Case {
    const char* name;
    std::function<Status(Session&)> write;
  };
  const std::vector<Case> cases = {
      {"a row", [&](Session& s) { return s.Exec(kInsert, "a"); }},
      {"a table", [](Session& s) { return s.Exec("CREATE TABLE more (k TEXT)"); }},
      {"a temporary table", [](Session& s) { return s.Exec("CREATE TEMP TABLE scratch (k)"); }},
      {"a setting of the file", [](Session& s) { return s.Exec("PRAGMA user_version = 7"); }},
      {"a script", [](Session& s) { return s.Script("DELETE FROM t; DROP TABLE kept"); }},
  };
  Context ending = Context::Background().WithCancel();
  std::vector<Status> written;
  Status together = conn_->ReadTogether(ending, [&] {
    for (const Case& c : cases) written.push_back(conn_->Run(Context::Background(), c.write));
    ending.Cancel();
  });
  ASSERT_TRUE(together.Ok()) << together.Text();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(written[i].Ok());
    EXPECT_EQ(written[i].Text(), "attempt to write a readonly database");
    ASSERT_NE(base::As<SqliteCode>(written[i].Err()), nullptr);
    EXPECT_EQ(PrimaryCode(base::As<SqliteCode>(written[i].Err())->code), SQLITE_READONLY);
  }
  EXPECT_EQ(QueryText(*conn_, "SELECT group_concat(k) FROM t"), "before");
  EXPECT_EQ(QueryInt(*conn_, "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('kept', 'more')"),
            1);
  EXPECT_EQ(QueryInt(*conn_, "SELECT COUNT(*) FROM sqlite_temp_schema"), 0);
  EXPECT_EQ(QueryInt(*conn_, "PRAGMA user_version"), 0);
  ASSERT_TRUE(insert("after").Ok());
  EXPECT_EQ(QueryInt(*conn_, "SELECT COUNT(*) FROM t"), 2);
}

// Another thread does not join reads taken together: it waits for them.
TEST_F(ConnectionTest, ReadsTakenTogetherKeepOtherThreadsWaiting) {
  Status waited;
  Status together = conn_->ReadTogether(Context::Background(), [&] {
    std::thread([&] {
      waited = conn_->Run(Context::Background().WithTimeout(30ms),
                          [](Session& s) { return s.Exec("SELECT 1"); });
    }).join();
  });
  ASSERT_TRUE(together.Ok()) << together.Text();
  EXPECT_TRUE(Is(waited.Err(), base::ErrDeadlineExceeded)) << waited.Text();
}

// The calls of several threads that wait while the connection is held are run one after the
// other by the thread of one of them, in one transaction: each sees the state from before the
// rows that another connection writes meanwhile. What the reads of one throw is thrown on its
// own thread; the others are answered all the same.
TEST_F(ConnectionTest, ReadsOfSeveralThreadsRunAsOneGroup) {
  Exec(*conn_, "INSERT INTO t (k, v) VALUES ('a', x'01')");
  std::unique_ptr<Connection> other = RawConnection(dir_.File("test.db"));
  constexpr std::size_t kCalls = 3;
  constexpr std::size_t kThrowing = 1;
  std::vector<std::thread::id> caller(kCalls), ran_on(kCalls);
  std::vector<std::int64_t> seen(kCalls, -1);
  auto call = [&](std::size_t i) {
    return std::async(std::launch::async, [&, i] {
      caller[i] = std::this_thread::get_id();
      return conn_->ReadTogether(Context::Background(), [&, i] {
        ran_on[i] = std::this_thread::get_id();
        seen[i] = *conn_->Run(Context::Background(), [](Session& s) -> Result<std::int64_t> {
          QUARNEL_ASSIGN_OR_RETURN(Statement stmt, s.Query("SELECT COUNT(*) FROM t"));
          QUARNEL_RETURN_IF_ERROR(stmt.Step().AsStatus());
          return stmt.Int(0);
        });
        Exec(*other, "INSERT INTO t (k, v) VALUES ('" + std::to_string(i) + "', x'02')");
        if (i == kThrowing) throw std::runtime_error("reads gone wrong");
      });
    });
  };
  std::latch let_go(1);
  std::thread holder = hold(let_go);
  std::vector<std::future<Status>> answers;
  for (std::size_t i = 0; i < kCalls; ++i) {
    answers.push_back(call(i));
    WaitingReads::Await(*conn_, i + 1);  // the first waits for the connection, to run them all
  }
  let_go.count_down();
  holder.join();
  for (std::size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    if (i == kThrowing) {
      EXPECT_THROW((void)answers[i].get(), std::runtime_error);
    } else {
      Status answer = answers[i].get();
      EXPECT_TRUE(answer.Ok()) << answer.Text();
    }
    EXPECT_EQ(ran_on[i], caller[0]);
    EXPECT_EQ(seen[i], 1);
  }
  EXPECT_EQ(QueryInt(*conn_, "SELECT COUNT(*) FROM t"), 1 + kCalls);
}

// A waiting call whose context ends leaves without its reads having run, the one that waits
// for the connection to run the group as well: a call still waiting runs it then.
TEST_F(ConnectionTest, ReadsTogetherWhoseContextEndsWhileWaitingDoNotRun) {
  struct Call {
    Context ctx = Context::Background();
    bool ran = false;
    std::future<Status> answer;
  };
  std::vector<Call> calls(3);
  calls[0].ctx = Context::Background().WithCancel();  // waits for the connection
  // calls[1] runs the group once the connection is let go
  calls[2].ctx = Context::Background().WithCancel();
  std::latch let_go(1);
  std::thread holder = hold(let_go);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Call& c = calls[i];
    c.answer = std::async(std::launch::async,
                          [&] { return conn_->ReadTogether(c.ctx, [&] { c.ran = true; }); });
    WaitingReads::Await(*conn_, i + 1);
  }
  calls[0].ctx.Cancel();
  calls[2].ctx.Cancel();
  calls[0].answer.wait();
  calls[2].answer.wait();
  WaitingReads::Await(*conn_, 1);
  let_go.count_down();
  holder.join();
  EXPECT_TRUE(Is(calls[0].answer.get().Err(), base::ErrCanceled));
  EXPECT_TRUE(Is(calls[2].answer.get().Err(), base::ErrCanceled));
  EXPECT_TRUE(calls[1].answer.get().Ok());
  EXPECT_FALSE(calls[0].ran);
  EXPECT_TRUE(calls[1].ran);
  EXPECT_FALSE(calls[2].ran);
}

// Threads taking reads together in a loop while rows are written through this connection and
// another: every call ends, each sees one state, and no thread sees the table shrink.
TEST_F(ConnectionTest, ConcurrentReadsTogetherEachSeeOneState) {
  std::unique_ptr<Connection> other = RawConnection(dir_.File("test.db"));
  constexpr int kReaders = 6;
  constexpr int kCalls = 150;
  std::atomic<bool> reading{true};
  auto write = [&](Connection& conn, const char* prefix) {
    for (int i = 0; reading; ++i) {
      Status written = conn.Run(Context::Background(), [&](Session& s) {
        return s.Exec("INSERT INTO t (k, v) VALUES (?, x'01')", prefix + std::to_string(i));
      });
      ASSERT_TRUE(written.Ok()) << written.Text();
      std::this_thread::sleep_for(1ms);  // so that the two writers do not starve each other
    }
  };
  std::thread own_writer(write, std::ref(*conn_), "own");
  std::thread other_writer(write, std::ref(*other), "other");
  auto count = [&] {
    return *conn_->Run(Context::Background(), [](Session& s) -> Result<std::int64_t> {
      QUARNEL_ASSIGN_OR_RETURN(Statement stmt, s.Query("SELECT COUNT(*) FROM t"));
      QUARNEL_RETURN_IF_ERROR(stmt.Step().AsStatus());
      return stmt.Int(0);
    });
  };
  std::vector<std::thread> readers;
  std::atomic<int> failed{0}, torn{0}, shrunk{0};
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      for (int i = 0; i < kCalls; ++i) {
        Status together = conn_->ReadTogether(Context::Background(), [&] {
          const std::int64_t first = count();
          std::this_thread::yield();
          const std::int64_t second = count();
          if (first != second) ++torn;
          if (first < last) ++shrunk;
          last = first;
        });
        if (!together.Ok()) ++failed;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  reading = false;
  own_writer.join();
  other_writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(shrunk, 0);
}

TEST_F(ConnectionTest, ReadsTogetherThatCannotBeginDoNotRun) {
  bool ran = false;
  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_TRUE(Is(conn_->ReadTogether(done, [&] { ran = true; }).Err(), base::ErrCanceled));
  ASSERT_TRUE(conn_->Close().Ok());
  EXPECT_TRUE(Is(conn_->ReadTogether(Context::Background(), [&] { ran = true; }).Err(), ErrClosed));
  EXPECT_FALSE(ran);
}

// Exec binds its arguments where they lie, as they outlive the statement's run; a statement
// from Query copies them, as it may be stepped after they changed. The cached statement takes
// both ways in turn, after a failure and a rollback too.
TEST_F(ConnectionTest, StatementsBoundInPlaceOrByCopy) {
  const std::string sql = "INSERT INTO t (k, v) VALUES (?, ?)";
  Status failed = conn_->InTransaction(Context::Background(), [&](Tx& tx) -> Status {
    QUARNEL_RETURN_IF_ERROR(tx.Exec(sql, std::string("a"), Bytes{1}));
    return tx.Exec(sql, std::string("a"), Bytes{2});  // same key
  });
  ASSERT_FALSE(failed.Ok());
  const std::string long_key(64, 'b');
  Status next = conn_->Run(Context::Background(), [&](Session& s) {
    return s.Exec(sql, std::string(long_key), Bytes(1000, 3));
  });
  ASSERT_TRUE(next.Ok()) << next.Text();
  EXPECT_EQ(QueryText(*conn_, "SELECT k FROM t"), long_key);
  EXPECT_EQ(QueryText(*conn_, "SELECT length(v) || ':' || hex(substr(v, 1000)) FROM t"), "1000:03");

  Status held = conn_->Run(Context::Background(), [&](Session& s) -> Status {
    std::string key = "c";
    Bytes value{4};
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, s.Query(sql, key, value));
    key = "changed after binding";
    value.assign(100, 9);
    return stmt.Run();
  });
  ASSERT_TRUE(held.Ok()) << held.Text();
  EXPECT_EQ(QueryText(*conn_, "SELECT group_concat(k || '=' || hex(v)) FROM t WHERE k <> '" +
                                  long_key + "'"),
            "c=04");
}

TEST_F(ConnectionTest, SameStatementTwiceAtOnce) {
  Exec(*conn_, "INSERT INTO t (k, v) VALUES ('a', x'01'), ('b', x'02')");
  // The cached statement is busy while the outer loop reads; the inner one gets its own.
  Result<int> pairs = conn_->Run(Context::Background(), [](Session& s) -> Result<int> {
    const char* sql = "SELECT k FROM t ORDER BY k";
    QUARNEL_ASSIGN_OR_RETURN(Statement outer, s.Query(sql));
    int n = 0;
    for (;;) {
      QUARNEL_ASSIGN_OR_RETURN(bool row, outer.Step());
      if (!row) return n;
      QUARNEL_ASSIGN_OR_RETURN(Statement inner, s.Query(sql));
      while (true) {
        QUARNEL_ASSIGN_OR_RETURN(bool more, inner.Step());
        if (!more) break;
        ++n;
      }
    }
  });
  ASSERT_TRUE(pairs.Ok()) << pairs.Err().Text();
  EXPECT_EQ(*pairs, 4);
}

TEST_F(ConnectionTest, ClosedConnectionRefusesOperations) {
  ASSERT_TRUE(conn_->Close().Ok());
  Status after = conn_->Run(Context::Background(), [](Session&) { return base::OkStatus(); });
  EXPECT_TRUE(base::Is(after.Err(), ErrClosed));
  EXPECT_TRUE(conn_->Close().Ok());
}

}  // namespace
}  // namespace quarnel::store
