// The store's one connection as its facets share it: an operation runs on it under the caller's
// context, a failure of the file or its disk is named with the operation and the file, and the
// store's clock stamps the rows.
//
// Thread-safety: as the Connection's; `run` and `inTransaction` may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/internal/sqlite.h"

namespace quarnel::store {

class Db {
 public:
  Db(std::unique_ptr<Connection> conn, std::string path, base::WallNowFn now)
      : conn_(std::move(conn)), path_(std::move(path)), now_(std::move(now)) {}
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Connection& conn() { return *conn_; }

  // fn(Session&) with the connection: for single statements and reads. `op` names the
  // operation in a failure of the file.
  template <typename F>
  auto run(const base::Context& ctx, std::string_view op, F&& fn) {
    return named(op, conn_->Run(ctx, std::forward<F>(fn)));
  }
  // fn(Tx&) in one transaction, rolled back whole when fn fails.
  template <typename F>
  auto inTransaction(const base::Context& ctx, std::string_view op, F&& fn) {
    return named(op, conn_->InTransaction(ctx, std::forward<F>(fn)));
  }
  // The result, its error named with the operation and the file when the file or its disk
  // failed.
  template <typename R>
  R named(std::string_view op, R result) const {
    if (result.Ok()) return result;
    std::optional<base::Error> failed = fileFailure(result.Err(), op);
    if (!failed) return result;
    return R(std::move(*failed));
  }

  // Unix milliseconds of the store's clock: the time the store stamps on its rows.
  std::int64_t now() const { return base::UnixMillis(now_()); }

 private:
  std::optional<base::Error> fileFailure(const base::Error& err, std::string_view op) const;

  const std::unique_ptr<Connection> conn_;
  const std::string path_;
  const base::WallNowFn now_;
};

}  // namespace quarnel::store
