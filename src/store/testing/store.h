// Helpers for the store's tests and for the tests of the packages that use a real store: a
// connection of the test's own to the file (to set rows up and look at them the way another
// process would), a look at the reads waiting to be taken together, a clock the test moves, a
// store opened on a test's file, and the fixture most of the store's tests share.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "store/internal/sqlite.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace quarnel::store {

// The store's largest records as a failed comparison shows them.
inline void PrintTo(const Entry& e, std::ostream* out) {
  *out << fmt::format(
      "{{key={} printer={} job={} seq={} bytes={} state={} detail={} retryable={} reported={} "
      "local={} forwarded_to={} received={} finished={}}}",
      e.key, e.printer_id, e.job_id, e.seq, e.bytes.size(), StateText(e.state), e.detail,
      e.retryable, e.reported, e.local, e.forwarded_to, base::UnixMillis(e.received_at),
      base::UnixMillis(e.finished_at));
}
inline void PrintTo(const Intent& x, std::ostream* out) {
  *out << fmt::format(
      "{{key={} kind={} order={} after={} printed=[{}] payload={} device_clock={} bridge={} "
      "staff={} origin={} recorded={} server_clock={} state={} outcome={} reason={} "
      "result_order={} number={}}}",
      x.key, x.kind, x.order_id, x.after_intent, fmt::join(x.offline_printed, " "),
      std::string(x.payload.begin(), x.payload.end()), x.device_clock, x.bridge_id, x.staff_user_id,
      x.origin, base::UnixMillis(x.recorded_at), x.server_clock, x.state, x.outcome, x.reason,
      x.result_order_id, x.order_number);
}

}  // namespace quarnel::store

namespace quarnel::store::testing {

// The bytes of a text.
inline Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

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

// A wall clock the test sets; starts at a fixed, recognisable time.
class FakeClock {
 public:
  std::int64_t Millis() const { return ms_; }
  void Set(std::int64_t ms) { ms_ = ms; }
  void Advance(std::int64_t ms) { ms_ += ms; }
  base::NowFn Fn() {
    return [this] { return base::FromUnixMillis(ms_); };
  }

 private:
  std::atomic<std::int64_t> ms_{1'700'000'000'000};
};

// A store on `path` (a new file in the test's folder, or one the test made) with `options`, the
// system's clock unless they name another; fails the test, and answers null, when it does not
// open.
inline std::unique_ptr<Store> OpenStore(const std::string& path, Options options = {}) {
  auto opened = Open(base::Context::Background(), path, std::move(options));
  EXPECT_TRUE(opened.Ok()) << opened.Err().Text();
  return opened.Ok() ? std::move(opened).Value() : nullptr;
}
// A store on `path` under a fake clock.
inline std::unique_ptr<Store> OpenStore(const std::string& path, FakeClock& clock) {
  return OpenStore(path, {.now = clock.Fn()});
}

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
