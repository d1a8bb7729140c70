// What every part of the store shares: the bytes it keeps, and the errors of its one
// connection that any operation may answer.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace quarnel::store {

using base::Bytes;

// The payload of an error SQLite reported: its extended result code (SQLITE_BUSY, ...).
struct SqliteCode {
  int code;
};

// "the store is closed": any operation after Close.
extern const base::Error ErrClosed;
// An operation asked for the connection it already holds (a receipt builder that calls the
// store, a Close from inside ReadTogether).
extern const base::Error ErrReentered;

}  // namespace quarnel::store
