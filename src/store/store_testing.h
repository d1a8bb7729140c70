// Helpers for the store's tests: a temporary data directory, a second connection of the
// test's own to the same file (to set rows up and look at them the way another process
// would), and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace quarnel::store::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "store-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A connection of the test's own to the file at `path`, waiting for locks like the store.
inline std::unique_ptr<Connection> RawConnection(const std::string& path) {
  auto opened = Connection::Open("file:" + path);
  EXPECT_TRUE(opened.Ok()) << opened.Err().Text();
  std::unique_ptr<Connection> conn = std::move(opened).Value();
  base::Status set = conn->Run(base::Context::Background(), [](Session& s) {
    return s.Exec("PRAGMA busy_timeout(5000)");
  });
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

// A store on `path` under a fake clock; fails the test when it does not open.
inline std::unique_ptr<Store> OpenStore(const std::string& path, FakeClock& clock) {
  auto opened = Open(base::Context::Background(), path, {.now = clock.Fn()});
  EXPECT_TRUE(opened.Ok()) << opened.Err().Text();
  return opened.Ok() ? std::move(opened).Value() : nullptr;
}

}  // namespace quarnel::store::testing
