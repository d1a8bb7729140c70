// The bridge's local store: the one SQLite file bridge.db with its settings, the pairing,
// the print spool, offline intents, documents, order numbers and fiscal data.
//
// `Open` makes a `Store` and brings the file's schema to the current version. The store's
// operations are grouped in facets, one per role (facet.h): `Settings()`, `Spool()`,
// `Printing()`, `Tickets()`, `Intents()`, `Copies()`, `Documents()`, `Numbers()` and
// `Fiscal()`; a package reaches them through the one class that binds its own role to them
// (docs/packages.md). Every operation takes the caller's `Context` first; a cancelled context
// makes the operation fail with the context's error, aborts the statement in progress and
// rolls back an open transaction. An operation that reads before it writes, or writes more
// than one row, is one transaction, rolled back whole on any failure.
//
// Thread-safety: a Store and its facets may be used from any thread. It has exactly one
// database connection, so operations run one at a time; an operation waits for the one in
// progress, and that wait ends early when its context is cancelled. Code that runs while an
// operation holds the connection must not call the store, but for the reads that ReadTogether
// runs. Another process reaches the same file through SQLite's locks; a statement that finds
// the file locked waits up to 5 seconds and then fails with SQLite's "database is locked" (a
// cancellation during that wait is noticed when it ends).
//
// Lifetime: the facets are parts of the Store. A binding that a thread may keep past its
// owner shares the Store's ownership (a std::shared_ptr to it).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "store/common.h"
#include "store/copies.h"
#include "store/documents.h"
#include "store/fiscal.h"
#include "store/intents.h"
#include "store/numbers.h"
#include "store/settings.h"
#include "store/spool.h"

namespace quarnel::store {

class Store;

struct Options {
  // Where the store tells what the shop must learn of: an empty file taken as a new store, a
  // full disk.
  base::Logger log = base::Logger();
  // The wall clock the store stamps its rows with.
  base::WallNowFn now = base::WallNow();
};

// Opens or creates the database file at `path` (the data directory joined with
// "bridge.db") and brings its schema to the current version. A file of no bytes at all (one
// cut short) becomes a new store, which is logged as an error: the spool and the pairing it
// held are gone. Errors: "open store <path>: ..." when no handle could be made, "migrate store
// <path>: ..." when the file cannot be opened, read or migrated.
//
// Later, an operation that fails because the file or its disk does (damaged, read-only, an
// I/O error, a full disk) fails with "<operation> in store <path>: ..."; other failures are
// returned as SQLite or the operation gives them.
base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path,
                                          Options options = {});

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Waits for the operation in progress and closes the database; later operations fail
  // with ErrClosed.
  base::Status Close();

  // Runs `reads`, which calls this store's reads of single statements on the thread it runs
  // on, as one operation: the connection is taken once and they all read one state of the
  // database inside one transaction. Nothing inside changes the file: a write fails (SQLite's
  // "attempt to write a readonly database"), as does an operation that runs a transaction of
  // its own. Their own contexts still bound each of them. Calls from several threads at once
  // are run one after the other in one transaction, on the thread of one of them while the
  // others wait (what `reads` throws is thrown to its caller). Fails, and `reads` does not run,
  // when the connection cannot be had, the transaction cannot begin, or `ctx` ends first.
  base::Status ReadTogether(const base::Context& ctx, const std::function<void()>& reads);

  SettingsFacet& Settings() { return settings_; }
  SpoolFacet& Spool() { return spool_; }
  PrintingFacet& Printing() { return printing_; }
  TicketsFacet& Tickets() { return tickets_; }
  IntentsFacet& Intents() { return intents_; }
  CopiesFacet& Copies() { return copies_; }
  DocumentsFacet& Documents() { return documents_; }
  NumbersFacet& Numbers() { return numbers_; }
  FiscalFacet& Fiscal() { return fiscal_; }

 private:
  friend base::Result<std::unique_ptr<Store>> Open(const base::Context&, const std::string&,
                                                   Options);
  explicit Store(std::unique_ptr<Db> db);

  const std::unique_ptr<Db> db_;
  SettingsFacet settings_;
  SpoolFacet spool_;
  PrintingFacet printing_;
  TicketsFacet tickets_;
  IntentsFacet intents_;
  CopiesFacet copies_;
  DocumentsFacet documents_;
  NumbersFacet numbers_;
  FiscalFacet fiscal_;
};

}  // namespace quarnel::store
