// The store's SQLite layer: statements and their cache, sessions and transactions with savepoints,
// the one connection lent to one operation at a time, and cancellation through the progress
// handler.
#include "store/internal/sqlite.h"

#include <sqlite3.h>

namespace quarnel::store {

using base::Error;
using base::Result;
using base::Status;

const Error ErrClosed("the store is closed");
const Error ErrReentered("the store was asked for its connection by an operation that holds it");

int PrimaryCode(int rc) { return rc & 0xff; }

namespace {

// How many virtual-machine steps SQLite runs between two looks at the context.
constexpr int kProgressSteps = 1000;
// Statements kept prepared; statements with lists of varying length could grow the cache
// without end, so past this size new texts are prepared for one use.
constexpr std::size_t kMaxCached = 256;
// The data pointer bound for empty bytes: SQLite binds NULL for a null pointer.
constexpr std::uint8_t kNoBytes = 0;

}  // namespace

// Statement

Statement::Statement(Connection* conn, sqlite3_stmt* stmt, bool* cached_in_use)
    : conn_(conn), stmt_(stmt), cached_in_use_(cached_in_use), bind_rc_(SQLITE_OK) {}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_in_use_(std::exchange(other.cached_in_use_, nullptr)),
      bind_rc_(other.bind_rc_),
      in_place_(other.in_place_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_in_use_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *cached_in_use_ = false;
}

void Statement::Bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Statement::Bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                               in_place_ ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

void Statement::Bind(int index, std::span<const std::uint8_t> bytes) {
  int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kNoBytes : bytes.data(), bytes.size(),
                               in_place_ ? SQLITE_STATIC : SQLITE_TRANSIENT);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Result<bool> Statement::Step() {
  QUARNEL_RETURN_IF_ERROR(conn_->cancelled());
  if (bind_rc_ != SQLITE_OK) return conn_->sqliteError(bind_rc_);
  if (conn_->together_ && !sqlite3_stmt_readonly(stmt_)) return Connection::writeRefused();
  // A read inside a write transaction may write too (pages spilled from the cache, COMMIT).
  const bool writing =
      !sqlite3_stmt_readonly(stmt_) || sqlite3_txn_state(conn_->db_, nullptr) == SQLITE_TXN_WRITE;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (PrimaryCode(rc) == SQLITE_INTERRUPT) QUARNEL_RETURN_IF_ERROR(conn_->cancelled());
  if (PrimaryCode(rc) == SQLITE_FULL && writing) conn_->write_full_ = true;
  return conn_->sqliteError(rc);
}

Status Statement::Run() {
  for (;;) {
    QUARNEL_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return base::OkStatus();
  }
}

std::int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, column));
}

Bytes Statement::Blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return Bytes(data, data + sqlite3_column_bytes(stmt_, column));
}

// Session

const base::Context& Session::Ctx() const { return conn_->ctx_; }

Result<Statement> Session::Prepare(std::string_view sql) {
  auto it = conn_->cache_.find(sql);
  if (it != conn_->cache_.end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(conn_, it->second.stmt, &it->second.in_use);
  }
  bool keep = it == conn_->cache_.end() && conn_->cache_.size() < kMaxCached;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(conn_->db_, sql.data(), static_cast<int>(sql.size()),
                              keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) return conn_->sqliteError(rc);
  if (stmt == nullptr) return Error("sqlite: the text holds no statement");
  if (!keep) return Statement(conn_, stmt, nullptr);
  Connection::Cached& slot = conn_->cache_[std::string(sql)];
  slot.stmt = stmt;
  slot.in_use = true;
  return Statement(conn_, stmt, &slot.in_use);
}

Status Session::Script(std::string_view sql) {
  QUARNEL_RETURN_IF_ERROR(conn_->cancelled());
  // A script's statements are not looked at one by one: reads taken together run none.
  if (conn_->together_) return Connection::writeRefused();
  char* message = nullptr;
  int rc = sqlite3_exec(conn_->db_, std::string(sql).c_str(), nullptr, nullptr, &message);
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if (rc == SQLITE_OK) return base::OkStatus();
  if (PrimaryCode(rc) == SQLITE_INTERRUPT) QUARNEL_RETURN_IF_ERROR(conn_->cancelled());
  if (PrimaryCode(rc) == SQLITE_FULL) conn_->write_full_ = true;
  return Error::WithPayload(std::move(text), SqliteCode{rc});
}

std::string Session::Placeholders(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

std::int64_t Session::changes() const { return sqlite3_changes64(conn_->db_); }

Status Session::begin(bool write_lock) { return Exec(write_lock ? "BEGIN IMMEDIATE" : "BEGIN"); }

// A cancelled context rolls back instead; once COMMIT starts it is not interrupted, so that
// the transaction ends one way or the other.
Status Session::commit() {
  QUARNEL_RETURN_IF_ERROR(conn_->cancelled());
  return execWhole("COMMIT");
}

Status Session::execWhole(std::string_view sql) {
  conn_->cancellable_ = false;
  Status status = Exec(sql);
  conn_->cancellable_ = true;
  return status;
}

base::Context Session::runUnder(base::Context ctx) {
  return std::exchange(conn_->ctx_, std::move(ctx));
}

bool Session::InOpenTransaction() const { return sqlite3_get_autocommit(conn_->db_) == 0; }

Status Tx::keepSavepoint() {
  Status released = execWhole("RELEASE part");
  if (!released.Ok()) rollback();
  return released;
}

void Tx::dropSavepoint() {
  if (!InOpenTransaction()) return;
  if (!execWhole("ROLLBACK TO part").Ok() || !execWhole("RELEASE part").Ok()) rollback();
}

// SQLite may have rolled back already (an interrupted write does); then there is nothing to
// do. The rollback's own failure is not reported: the caller returns the error that led
// here.
void Session::rollback() {
  if (!InOpenTransaction()) return;
  (void)execWhole("ROLLBACK");
}

// Connection

Connection::Connection(sqlite3* db, Hooks hooks) : db_(db), hooks_(std::move(hooks)) {}

Connection::~Connection() { (void)Close(); }

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& uri, Hooks hooks) {
  sqlite3* db = nullptr;
  // The connection is used by one thread at a time (its operations take turns), so SQLite's
  // own mutex is not needed.
  int rc = sqlite3_open_v2(
      uri.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (db == nullptr) return Error::WithPayload(sqlite3_errstr(rc), SqliteCode{rc});
  sqlite3_extended_result_codes(db, 1);
  if (rc != SQLITE_OK) {
    Error err = Error::WithPayload(sqlite3_errmsg(db), SqliteCode{sqlite3_extended_errcode(db)});
    sqlite3_close(db);
    return err;
  }
  std::unique_ptr<Connection> conn(new Connection(db, std::move(hooks)));
  sqlite3_progress_handler(db, kProgressSteps, &Connection::onProgress, conn.get());
  return conn;
}

Status Connection::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::OkStatus();
  }
  std::optional<base::Context> outer;
  Status acquired = acquire(base::Context::Background(), outer);
  if (outer) {  // asked from inside ReadTogether: that operation holds the connection
    ctx_ = std::move(*outer);
    return ErrReentered;
  }
  if (!acquired.Ok()) return Is(acquired.Err(), ErrClosed) ? base::OkStatus() : acquired;
  finalizeCache();
  int rc = sqlite3_close(db_);
  Status status;
  if (rc != SQLITE_OK) {
    status = sqliteError(rc);
    sqlite3_close_v2(db_);  // frees the handle once whatever holds it is gone
  }
  db_ = nullptr;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
  }
  release();
  return status;
}

Status Connection::acquire(const base::Context& ctx, std::optional<base::Context>& outer) {
  base::MutexLock lock(mu_);
  if (in_use_ && holder_ == std::this_thread::get_id()) {
    if (!together_) return ErrReentered;
    if (ctx.Done()) return ctx.Err();
    outer = ctx_;
    ctx_ = ctx;
    return base::OkStatus();
  }
  if (closed_) return ErrClosed;
  if (ctx.Done()) return ctx.Err();
  // The wait fails only while the connection is still in use, so a waiter that leaves takes
  // no wake-up meant for another. One that finds the connection closed passes its wake-up on,
  // since only one waiter is woken each time the connection is let go.
  if (!ctx.Wait(lock, cv_, [&]() REQUIRES(mu_) { return !in_use_; })) return ctx.Err();
  if (closed_) {
    cv_.notify_one();
    return ErrClosed;
  }
  in_use_ = true;
  holder_ = std::this_thread::get_id();
  lock.unlock();
  ctx_ = ctx;
  cancellable_ = true;
  return base::OkStatus();
}

void Connection::release() {
  ctx_ = base::Context::Background();
  cancellable_ = false;
  together_ = false;
  {
    base::MutexLock lock(mu_);
    in_use_ = false;
    holder_ = std::thread::id();
  }
  // One waiter is woken: waking them all would have every one of them fight over mu_ with
  // the next holder, only for all but one to sleep again.
  cv_.notify_one();
}

bool Connection::HeldHere() const {
  base::MutexLock lock(mu_);
  return in_use_ && holder_ == std::this_thread::get_id();
}

// The error SQLite gives a write to a database that it opened read-only.
Error Connection::writeRefused() {
  return Error::WithPayload(sqlite3_errstr(SQLITE_READONLY), SqliteCode{SQLITE_READONLY});
}

int Connection::onProgress(void* self) {
  return static_cast<Connection*>(self)->cancelled().Ok() ? 0 : 1;
}

Status Connection::cancelled() const {
  if (!cancellable_ || !ctx_.Done()) return base::OkStatus();
  return ctx_.Err();
}

Error Connection::sqliteError(int rc) const {
  const char* text = sqlite3_extended_errcode(db_) == rc ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return Error::WithPayload(text, SqliteCode{rc});
}

std::int64_t Connection::totalChanges() const { return sqlite3_total_changes64(db_); }

bool Connection::makeRoom(const Error& cause) {
  if (sqlite3_get_autocommit(db_) == 0 || !cancelled().Ok()) return false;
  // The log's pages go into the database file, mostly over pages it has, and the log is cut
  // to nothing; a reader of another process may keep it from being cut, and then the
  // checkpoint does what it can. Either way the operation is worth one more try.
  (void)sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (!full_told_ && hooks_.on_full) {
    full_told_ = true;
    hooks_.on_full(cause);
  }
  return true;
}

void Connection::noteWrites(bool ok, std::int64_t writes_before) {
  if (ok && totalChanges() > writes_before) full_told_ = false;
}

void Connection::finalizeCache() {
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
}

}  // namespace quarnel::store
