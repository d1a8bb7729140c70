// Internals shared by the files of documents, order numbers, offline intents, siblings'
// copies and fiscal data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/documents.h"
#include "store/sqlite.h"

namespace quarnel::store {

// Small reads: the first column of the first row as a count (0 without a row), and whether
// the query finds a row.
template <typename... Args>
base::Result<std::int64_t> countOf(Session& session, std::string_view sql, const Args&... args) {
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql, args...));
  QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  return row ? stmt.Int(0) : 0;
}
template <typename... Args>
base::Result<bool> exists(Session& session, std::string_view sql, const Args&... args) {
  QUARNEL_ASSIGN_OR_RETURN(Statement stmt, session.Query(sql, args...));
  return stmt.Step();
}

// The block of order numbers inside the caller's transaction: adopting the server's block
// (refused when it is no block), and the id of the block held.
base::Status adoptBlock(Tx& tx, const NumberBlock& block, std::int64_t now);
base::Result<std::optional<std::string>> blockIn(Tx& tx);

}  // namespace quarnel::store
