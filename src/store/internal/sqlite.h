// A thin layer over SQLite for the store.
//
// `Connection` owns one database connection and lends it to one operation at a time.
// `Run` waits for it (the wait honours the caller's `Context`), hands the operation a
// `Session` and takes the connection back when the operation returns; `InTransaction` does
// the same inside BEGIN ... COMMIT, rolling the whole transaction back when the operation
// fails, when COMMIT fails, or when the context is cancelled. While an operation holds the
// connection, a cancelled context makes the statement in progress fail (the progress handler
// polls the context) and every later statement fail before it starts, with the context's
// error (`base::ErrCanceled` or `base::ErrDeadlineExceeded`).
//
// A `Statement` belongs to the session that prepared it and must not outlive the operation;
// it resets itself when it goes out of scope, so a query holds no lock once its statement is
// gone. Prepared statements are kept per SQL text and reused.
//
// SQLite's own failures are errors whose text is SQLite's message ("UNIQUE constraint
// failed: print_job.key", "database is locked") with a `SqliteCode` payload.
//
// A disk that fills up: when a write fails with SQLite's "database or disk is full", the
// operation is rolled back, the write-ahead log is checkpointed and truncated (as far as no
// reader of another process keeps it), which gives back the room the log took, and the
// operation runs once more. `Hooks::on_full` hears of the first such failure while the disk
// stays full (until a write gets through again).
//
// `ReadTogether` runs several reads as one operation: the connection is taken once and one
// transaction stays open, and the operations that the running thread runs meanwhile join it
// instead of waiting for the connection, so they see one state of the database. No statement
// that would write runs meanwhile (SQLite's "attempt to write a readonly database"), and the
// transaction is rolled back. Calls of ReadTogether that arrive while another waits for the
// connection or runs are run together next, one after the other in one transaction, by one of
// their threads: the connection then changes hands once for all of them.
//
// Thread-safety: a Connection may be used from any thread; a Session, a Tx and their
// Statements belong to the thread running the operation. An operation must not ask the same
// connection for another one (it gets `ErrReentered` instead of waiting for itself), except
// inside `ReadTogether`.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "store/common.h"
#include "store/internal/call_groups.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quarnel::store {

// How many columns a list of them names ("a, b, c": 3), for reading what a query selects
// after them.
constexpr int ColumnCount(std::string_view columns) {
  int count = 1;
  for (char c : columns) count += c == ',' ? 1 : 0;
  return count;
}

// The primary result code (SQLITE_FULL, ...) of an extended one (SQLITE_IOERR_WRITE, ...),
// which SQLite keeps in the low byte.
int PrimaryCode(int rc);

class Connection;

namespace testing {
struct WaitingReads;  // the tests' look at the calls of ReadTogether waiting to be run
}  // namespace testing

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text is bound as TEXT, bytes as a BLOB: empty bytes
  // become a zero-length BLOB, never NULL. A failed bind is reported by the next Step. Text and
  // bytes are copied, unless the statement came from `QueryInPlace`.
  void Bind(int index, std::int64_t value);
  void Bind(int index, std::string_view text);
  void Bind(int index, std::span<const std::uint8_t> bytes);
  // Binds the arguments to parameters 1, 2, ...
  template <typename... Args>
  void BindAll(const Args&... args) {
    int index = 0;
    (Bind(++index, args), ...);
  }

  // Runs the statement to its next row: true when there is one, false when it is done.
  base::Result<bool> Step();
  // Steps until done, ignoring rows.
  base::Status Run();

  // Columns of the current row, numbered from 0.
  std::int64_t Int(int column) const;
  bool Flag(int column) const { return Int(column) != 0; }
  std::string Text(int column) const;
  Bytes Blob(int column) const;

 private:
  friend class Session;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool* cached_in_use);

  Connection* conn_;
  sqlite3_stmt* stmt_;
  bool* cached_in_use_;  // the cache slot's flag; null when the statement is not cached
  int bind_rc_;          // the first failed bind's code, or SQLITE_OK
  // Whether text and bytes are bound where they lie instead of copied; the bindings are
  // cleared when the statement goes, before they may.
  bool in_place_ = false;
};

class Tx;

// The connection as one operation holds it.
class Session {
 public:
  const base::Context& Ctx() const;

  base::Result<Statement> Prepare(std::string_view sql);
  // Prepared and bound, not yet stepped.
  template <typename... Args>
  base::Result<Statement> Query(std::string_view sql, const Args&... args) {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, Prepare(sql));
    stmt.BindAll(args...);
    return stmt;
  }
  // The same, text and bytes bound where they lie, without a copy: for a statement that is
  // stepped and gone while the arguments still are (within the caller's expression or scope).
  // A receipt's payload goes into its rows without being copied first.
  template <typename... Args>
  base::Result<Statement> QueryInPlace(std::string_view sql, const Args&... args) {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, Prepare(sql));
    stmt.in_place_ = true;
    stmt.BindAll(args...);
    return stmt;
  }
  // Runs one statement to its end.
  template <typename... Args>
  base::Status Exec(std::string_view sql, const Args&... args) {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, QueryInPlace(sql, args...));
    return stmt.Run();
  }
  // Runs one statement to its end and answers the number of rows it changed.
  template <typename... Args>
  base::Result<std::int64_t> Change(std::string_view sql, const Args&... args) {
    QUARNEL_RETURN_IF_ERROR(Exec(sql, args...));
    return changes();
  }
  // Runs several statements without parameters (a migration step).
  base::Status Script(std::string_view sql);

  // Runs fn(Tx&) between BEGIN and COMMIT; a failure of fn or of COMMIT, or a cancelled
  // context, rolls everything back. fn returns a Status or a Result, which is answered.
  template <typename F>
  std::invoke_result_t<F, Tx&> InTransaction(F&& fn) {
    return transaction(false, std::forward<F>(fn));
  }
  // The same, but the write lock is taken before fn runs (BEGIN IMMEDIATE, which waits for
  // another connection's writer as busy_timeout allows), so that what fn reads stays as it is
  // until COMMIT.
  template <typename F>
  std::invoke_result_t<F, Tx&> InWriteTransaction(F&& fn) {
    return transaction(true, std::forward<F>(fn));
  }

  // Runs fn() with `ctx` as the running operation's context in place of the one the
  // connection was taken under, which is given back afterwards: for work that the holder does
  // for other callers (a group of their calls written in one transaction), each part bounded by
  // its own caller's context.
  template <typename F>
  std::invoke_result_t<F> Under(const base::Context& ctx, F&& fn) {
    base::Context outer = runUnder(ctx);
    auto result = fn();
    runUnder(std::move(outer));
    return result;
  }

  // Whether a transaction is open on the connection: after a failure SQLite may have rolled it
  // back already (an I/O error, a full disk, an interrupted write).
  bool InOpenTransaction() const;

  // "?, ?, ?": n placeholders for a list bound one by one.
  static std::string Placeholders(std::size_t n);

 protected:
  explicit Session(Connection* conn) : conn_(conn) {}
  // A statement that must run whole once the caller got this far: not cancelled.
  base::Status execWhole(std::string_view sql);
  void rollback();
  // Makes `ctx` the running operation's context and answers the one it replaces.
  base::Context runUnder(base::Context ctx);
  Connection* conn_;

 private:
  friend class Connection;
  std::int64_t changes() const;
  template <typename F>
  std::invoke_result_t<F, Tx&> transaction(bool write_lock, F&& fn);
  base::Status begin(bool write_lock = false);
  base::Status commit();
};

// A session inside a transaction: what the store's internal operations that must run in the
// caller's transaction take.
class Tx : public Session {
 public:
  // Runs fn(Tx&) inside a savepoint of this transaction: when fn fails, what it wrote is rolled
  // back, and nothing written before it, and its failure is answered. When the savepoint cannot
  // be rolled back the whole transaction is (InOpenTransaction() is then false).
  template <typename F>
  std::invoke_result_t<F, Tx&> InSavepoint(F&& fn) {
    QUARNEL_RETURN_IF_ERROR(Exec("SAVEPOINT part"));
    auto result = fn(*this);
    if (!result.Ok()) {
      dropSavepoint();
      return result;
    }
    base::Status kept = keepSavepoint();
    if (!kept.Ok()) return kept.Err();
    return result;
  }

 private:
  // End the savepoint, keeping its writes or rolling them back; when either fails, the whole
  // transaction is rolled back.
  base::Status keepSavepoint();
  void dropSavepoint();
  friend class Session;
  explicit Tx(Connection* conn) : Session(conn) {}
};

class Connection {
 public:
  struct Hooks {
    // Called, on the thread of the operation, when a write found the disk full and the log
    // was checkpointed to make room, with the write's error; once until a write succeeds
    // again.
    std::function<void(const base::Error& cause)> on_full;
  };

  // Opens the database named by `uri` ("file:" and the path, percent-encoded where a URI
  // needs it) read-write, creating the file when it is missing. Nothing is applied to the
  // connection yet.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& uri, Hooks hooks = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Waits for the operation in progress, then closes. Later uses fail with ErrClosed.
  base::Status Close();

  // Runs fn(Session&) with the connection; fn returns a Status or a Result. When a write of
  // fn finds the disk full, fn runs once more after the log was checkpointed (fn must then
  // have left nothing behind but its rolled-back writes).
  template <typename F>
  std::invoke_result_t<F, Session&> Run(const base::Context& ctx, F&& fn) {
    std::optional<base::Context> outer;
    QUARNEL_RETURN_IF_ERROR(acquire(ctx, outer));
    const bool joined = outer.has_value();
    Release release(this, std::move(outer));
    Session session(this);
    // Inside reads taken together a transaction is open, which no checkpoint gets past.
    if (joined) return fn(session);
    const std::int64_t writes = totalChanges();
    write_full_ = false;
    auto first = fn(session);
    if (first.Ok() || !write_full_ || !makeRoom(first.Err())) {
      noteWrites(first.Ok(), writes);
      return first;
    }
    write_full_ = false;
    auto second = fn(session);
    noteWrites(second.Ok(), writes);
    return second;
  }

  // Runs `reads` with the connection held and one transaction open, during which the running
  // thread's operations on the connection (`Run`) join that transaction under their own
  // context; an operation that begins a transaction of its own fails there, and so does any
  // statement that would write (SQLite's "attempt to write a readonly database"). `reads` runs
  // on this thread or, together with reads of other callers that wait meanwhile, on the thread
  // of one of them, while this one waits; what it throws is thrown here. Fails, without running
  // `reads`, when the connection cannot be had or the transaction cannot begin, or when `ctx`
  // ends before its turn. The rollback at the end is not reported, as the transaction changed
  // nothing.
  base::Status ReadTogether(const base::Context& ctx, const std::function<void()>& reads);

  // Whether the calling thread holds the connection for an operation (a caller that would wait
  // for another thread's operation waiting for this one's connection must not).
  bool HeldHere() const EXCLUDES(mu_);

  // Run with fn inside one transaction (Session::InTransaction).
  template <typename F>
  std::invoke_result_t<F, Tx&> InTransaction(const base::Context& ctx, F&& fn) {
    return Run(ctx, [&](Session& session) { return session.InTransaction(std::forward<F>(fn)); });
  }

 private:
  friend class Session;
  friend class Statement;
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Looks SQL texts up without copying them.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // Gives the connection back when an operation ends; for an operation that joined reads
  // taken together, gives them back their own context.
  struct Release {
    Release(Connection* c, std::optional<base::Context> o) : conn(c), outer(std::move(o)) {}
    ~Release() {
      if (outer) {
        conn->ctx_ = std::move(*outer);
      } else {
        conn->release();
      }
    }
    Connection* conn;
    std::optional<base::Context> outer;
  };

  Connection(sqlite3* db, Hooks hooks);
  // Takes the connection for an operation under `ctx`. Inside reads taken together on this
  // thread it joins them instead: `outer` gets their context, and `ctx` becomes the running
  // one.
  base::Status acquire(const base::Context& ctx, std::optional<base::Context>& outer) EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  static int onProgress(void* self);
  // The context's error once the running operation's context is done, else Ok.
  base::Status cancelled() const;
  base::Error sqliteError(int rc) const;
  // What a statement that would write gets inside reads taken together.
  static base::Error writeRefused();
  void finalizeCache();
  // Rows changed by the writes of this connection so far.
  std::int64_t totalChanges() const;
  // After a write found the disk full: checkpoints and truncates the log, tells on_full, and
  // answers whether the operation may run again (no transaction open, not cancelled).
  bool makeRoom(const base::Error& cause);
  // After an operation: one that wrote something ends a time of a full disk.
  void noteWrites(bool ok, std::int64_t writes_before);

  sqlite3* db_;  // null once closed; used only by the thread that holds the connection
  const Hooks hooks_;

  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  bool in_use_ GUARDED_BY(mu_) = false;
  std::thread::id holder_ GUARDED_BY(mu_);  // the thread of the operation in progress
  bool closed_ GUARDED_BY(mu_) = false;

  // The running operation's context and whether it may cancel the statement in progress
  // (not while rolling back or committing). Touched only by the thread that holds the
  // connection.
  base::Context ctx_ = base::Context::Background();
  bool cancellable_ = false;
  // Whether the operation in progress is ReadTogether's, which this thread's operations join.
  // Touched only by the thread that holds the connection.
  bool together_ = false;
  // Whether a write of the running attempt failed on a full disk, and whether on_full was told
  // of the disk being full since the last write that got through. Touched only by the thread
  // that holds the connection.
  bool write_full_ = false;
  bool full_told_ = false;
  // Prepared statements by SQL text; touched only by the thread that holds the connection.
  std::unordered_map<std::string, Cached, TextHash, std::equal_to<>> cache_;

  friend struct testing::WaitingReads;
  // A call of ReadTogether waiting to be run (reads_together.cpp).
  struct Reads;
  // Takes the connection under the context of `own`, then runs the calls queued, `own` among
  // them, in one transaction and answers each of them.
  void runQueuedReads(Reads& own);
  // Runs `group` in one transaction on the connection held; fails when it cannot begin.
  base::Status runReads(Session& session, const std::vector<Reads*>& group);

  // The calls of ReadTogether; the next group waits for the connection while one runs.
  CallGroups<Reads> reads_{CallGroups<Reads>::Handover::kOnceTaken};
};

template <typename F>
std::invoke_result_t<F, Tx&> Session::transaction(bool write_lock, F&& fn) {
  QUARNEL_RETURN_IF_ERROR(begin(write_lock));
  Tx tx(conn_);
  auto result = fn(tx);
  if (!result.Ok()) {
    rollback();
    return result;
  }
  base::Status committed = commit();
  if (!committed.Ok()) {
    rollback();
    return committed.Err();
  }
  return result;
}

}  // namespace quarnel::store
