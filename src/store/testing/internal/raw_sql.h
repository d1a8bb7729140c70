// The raw SQL of the store's own tests, beside the store they open (store/testing/store.h): a
// connection of the test's own to the file (to set rows up and look at them the way another
// process would), a look at the reads waiting to be taken together, the largest allocation
// SQLite made, the statements a store's operations run, and the fixture most of the store's
// tests share. It works on the store's SQLite
// layer, so only the store's tests include it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "store/internal/sqlite.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/temp_dir.h"

namespace quarnel::store::testing {

// The calls of ReadTogether on a connection that wait to be taken into a group.
struct WaitingReads {
  static std::size_t Of(Connection& conn) { return conn.reads_.Waiting(); }
  // Until n calls wait.
  static void Await(Connection& conn, std::size_t n) {
    while (Of(conn) != n) std::this_thread::yield();
  }
};

// A connection of the test's own to the file at `path`, waiting for locks like the store.
inline std::unique_ptr<Connection> RawConnection(const std::string& path) {
  auto opened = Connection::Open("file:" + path);
  EXPECT_TRUE(opened.Ok()) << opened.Err().Text();
  std::unique_ptr<Connection> conn = std::move(opened).Value();
  base::Status set = conn->Run(base::Context::Background(),
                               [](Session& s) { return s.Exec("PRAGMA busy_timeout(5000)"); });
  EXPECT_TRUE(set.Ok()) << set.Text();
  return conn;
}

// Runs statements without parameters on the connection; fails the test on an error.
inline void Exec(Connection& conn, const std::string& sql) {
  base::Status done =
      conn.Run(base::Context::Background(), [&](Session& s) { return s.Script(sql); });
  ASSERT_TRUE(done.Ok()) << done.Text() << "\n" << sql.substr(0, 300);
}

// The first column of the first row as an integer, or -1 when there is no row.
inline std::int64_t QueryInt(Connection& conn, const std::string& sql) {
  auto value = conn.Run(base::Context::Background(), [&](Session& s) -> base::Result<std::int64_t> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, s.Query(sql));
    QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    return row ? stmt.Int(0) : -1;
  });
  EXPECT_TRUE(value.Ok()) << value.Err().Text() << "\n" << sql;
  return value.Ok() ? *value : -1;
}

// The first column of the first row as text, or "<none>" when there is no row.
inline std::string QueryText(Connection& conn, const std::string& sql) {
  auto value = conn.Run(base::Context::Background(), [&](Session& s) -> base::Result<std::string> {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, s.Query(sql));
    QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    return row ? stmt.Text(0) : std::string("<none>");
  });
  EXPECT_TRUE(value.Ok()) << value.Err().Text() << "\n" << sql;
  return value.Ok() ? *value : std::string();
}

// The largest single allocation SQLite made, on any connection of the process, while `fn` ran.
inline int LargestSqliteAllocation(const std::function<void()>& fn) {
  int current = 0;
  int highest = 0;
  sqlite3_status(SQLITE_STATUS_MALLOC_SIZE, &current, &highest, 1);
  fn();
  sqlite3_status(SQLITE_STATUS_MALLOC_SIZE, &current, &highest, 0);
  return highest;
}

// The SQL of every statement that the connections opened while it lives begin to run, as
// written (parameters unbound) and in the order they begin: what a store opened meanwhile asks
// SQLite, for the tests that look at how SQLite runs it. One lives at a time in a process, and
// it outlives nothing: a connection it saw opened records nothing once it is gone.
class StatementLog {
 public:
  StatementLog() {
    base::MutexLock lock(mu_);
    active_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&attach));
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  ~StatementLog() {
    base::MutexLock lock(mu_);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&attach));
    active_ = nullptr;
  }

  // The statements begun since the last call.
  std::vector<std::string> Take() {
    base::MutexLock lock(mu_);
    return std::exchange(sql_, {});
  }

 private:
  static int attach(sqlite3* db, const char**, const sqlite3_api_routines*) {
    return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &begun, nullptr);
  }
  static int begun(unsigned, void*, void* stmt, void*) {
    base::MutexLock lock(mu_);
    if (active_ != nullptr)
      active_->sql_.emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }

  // SQLite calls `begun` on the threads of every connection, so the log in use and its
  // statements share one process-wide lock.
  static inline base::Mutex mu_;
  static inline StatementLog* active_ GUARDED_BY(mu_) = nullptr;
  std::vector<std::string> sql_ GUARDED_BY(mu_);
};

// A store on a fresh file under a clock the test moves, and the test's own connection to the
// same file. A test that sets the clock before the store opens overrides SetUp and calls this
// one after.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenStore(path(), clock_);
    ASSERT_NE(store_, nullptr);
    raw_ = RawConnection(path());
  }
  std::string path() const { return dir_.File("bridge.db"); }

  quarnel::testing::TempDir dir_{"store-test"};
  FakeClock clock_;
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Store> store_;
  std::unique_ptr<Connection> raw_;
};

}  // namespace quarnel::store::testing
