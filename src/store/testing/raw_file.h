// A connection of a test's own to a store's file, for the tests of the packages after the
// store that set rows up or look at them by SQL, the way another process would. Its body is
// compiled with the store (quarnel_store_testing), so that those tests do not compile against
// the store's SQLite layer; the store's own tests use that layer directly
// (store/testing/internal/raw_sql.h).
#pragma once

#include <memory>
#include <string>

namespace quarnel::store {
class Connection;
}  // namespace quarnel::store

namespace quarnel::store::testing {

class RawFile {
 public:
  // Opens the file at `path`, waiting for locks like the store; fails the test when it does
  // not open.
  explicit RawFile(const std::string& path);
  ~RawFile();
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // Runs statements without parameters; fails the test on an error.
  void Exec(const std::string& sql);
  // The first column of the first row as text, or "<none>" when there is no row.
  std::string Text(const std::string& sql);

 private:
  std::unique_ptr<Connection> conn_;
};

}  // namespace quarnel::store::testing
