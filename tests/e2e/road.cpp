/*
 * Plays both ends of a print job's road for a test: an in-process shop server and a throwaway
 * bridge installation driven through the real program. Jobs queued by `Offer` leave through the
 * jobs route, which `jobs` answers; an ack or a nack coming back wakes `WaitReports`, while its
 * content is read later from the FakeShop's own request log. `mu_` is shared by the test's thread
 * and the server's handlers. On the bridge's side each command gets the same wrapper, environment
 * and folder, so separate processes meet on one data directory and control address.
 */
#include "e2e/road.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "e2e/page.h"

namespace quarnel::e2e {

using fakes::ShopAnswer;
using fakes::ShopRequest;
using fakes::ShopRoute;

std::string QuarnelBin() { return QUARNEL_BIN; }

Shop::Shop() {
  if (!serve(0).Ok()) std::abort();
}

// `shop_` is declared first and so destroyed last: without this Close a late request could reach
// the mutex or the queue after they are gone.
Shop::~Shop() { shop_->Close(); }

// Puts a new FakeShop in place of the old one, so the handler and the observer are registered
// again at each start. The old object still exists while the new one starts, hence `Stop` has to
// come before `Start` to give up the port.
base::Status Shop::serve(int port) {
  QUARNEL_ASSIGN_OR_RETURN(shop_, fakes::FakeShop::Start(port));
  shop_->Handle(ShopRoute::kJobs, [this](const ShopRequest& r) { return jobs(r); });
  shop_->Observe([this](const ShopRequest& r) {
    if (r.route != ShopRoute::kAck && r.route != ShopRoute::kNack) return;
    // Under the lock, so that a waiter between its look and its wait hears it.
    std::lock_guard lock(mu_);
    reported_.notify_all();
  });
  return base::OkStatus();
}

void Shop::Stop() { shop_->Close(); }

base::Status Shop::Start() {
  // The port and the tokens live in the FakeShop that `serve` replaces, so both are copied out
  // first.
  const int port = shop_->Port();
  const std::vector<std::string> paired = shop_->DeviceTokens();
  QUARNEL_RETURN_IF_ERROR(serve(port));
  // Only `SetPrinters` fills `sync_`; a sync answer set directly through `Fake()` is not restored
  // here.
  if (!sync_.empty()) shop_->SetSync(sync_);
  // Last: a bridge refused its device token waits minutes before it asks again.
  for (const std::string& token : paired) shop_->AcceptDeviceToken(token);
  return base::OkStatus();
}

void Shop::SetPrinters(const std::vector<ShopPrinter>& printers, int poll_seconds,
                       const std::string& lan) {
  sync_ = SyncAnswer({.printers = printers, .poll_seconds = poll_seconds, .lan = lan});
  shop_->SetSync(sync_);
}

void Shop::Offer(std::vector<ShopJob> jobs) {
  std::lock_guard lock(mu_);
  for (ShopJob& j : jobs) {
    if (j.key.empty()) j.key = "key-" + j.id;
    offered_.push_back(std::move(j));
  }
}

// Leases up to `limit` jobs, 10 unless the request asks otherwise. With 12 offered, the first
// answer holds 10 and `hasMore` true, the next one 2 and false. A job leaves the queue once it is
// written into an answer, whether or not that answer arrives.
ShopAnswer Shop::jobs(const ShopRequest& request) {
  ShopAnswer allowed = shop_->BuiltIn(request);  // the access token is checked as usual
  if (allowed.status != 200) return allowed;
  std::size_t limit = 10;
  if (const std::string asked = request.Param("limit"); !asked.empty()) {
    // `atoi` gives 0 for text that is no number; the floor of 1 also covers zero and negative
    // limits.
    limit = static_cast<std::size_t>(std::max(1, std::atoi(asked.c_str())));
  }
  base::JsonWriter w;
  w.BeginObject().Key("jobs").BeginArray();
  bool more = false;
  {
    std::lock_guard lock(mu_);
    for (std::size_t n = 0; n < limit && !offered_.empty(); ++n) {
      const ShopJob& j = offered_.front();
      w.BeginObject();
      w.Key("id").String(j.id);
      w.Key("printerId").String(j.printer);
      w.Key("seq").Int(j.seq);
      w.Key("idempotencyKey").String(j.key);
      w.Key("bytesBase64").String(base::Base64Encode(j.bytes, base::Base64::kStd));
      w.Key("attempt").Int(1);
      w.EndObject();
      // Ends the life of `j`, a reference to the front element, so it comes after the last use.
      offered_.pop_front();
    }
    more = !offered_.empty();
  }
  w.EndArray().Key("hasMore").Bool(more).EndObject();
  return ShopAnswer::Json(w.Take());
}

base::Result<base::Bytes> Shop::PairingKey() {
  const std::vector<fakes::ShopRequest> pairs = shop_->Requests(fakes::ShopRoute::kPair);
  if (pairs.empty()) return base::Error("the shop saw no pairing");
  return PublicKeyOfPairing(pairs.front().body);
}

std::vector<Report> Shop::Reports() const {
  std::vector<Report> out;
  for (const ShopRequest& r : shop_->Requests()) {
    if (r.route == ShopRoute::kAck || r.route == ShopRoute::kNack) {
      out.push_back({r.route == ShopRoute::kAck, r.job_id, r.body});
    }
  }
  return out;
}

// The wait releases `mu_`, so handlers can go on meanwhile. More than `n` reports also satisfy it;
// false means the time ran out.
bool Shop::WaitReports(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return reported_.wait_for(lock, timeout, [&] {
    return shop_->Count(ShopRoute::kAck) + shop_->Count(ShopRoute::kNack) >= n;
  });
}

// Raw members are inserted as they stand and must be valid JSON; `bridge` and `siblings` are
// written even when empty, unlike the two optional ones.
std::string SyncAnswer(const SyncContent& content) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("bridge").Raw(content.bridge);
  w.Key("printers").BeginArray();
  for (const ShopPrinter& p : content.printers) {
    w.BeginObject();
    w.Key("id").String(p.id);
    w.Key("name").String(p.id);
    w.Key("transport").String("tcp");
    w.Key("address").String(p.address);
    w.EndObject();
  }
  w.EndArray();
  w.Key("pollSeconds").Int(content.poll_seconds);
  w.Key("siblings").Raw(content.siblings);
  if (!content.lan.empty()) w.Key("lan").Raw(content.lan);
  if (!content.fiscal_offline.empty()) w.Key("fiscalOffline").Raw(content.fiscal_offline);
  w.EndObject();
  return w.Take();
}

Bridge::Bridge(std::vector<std::string> wrap, const std::string& folder_prefix)
    : wrap_(std::move(wrap)) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (folder_prefix + "-XXXXXX")).string();
  // `mkdtemp` writes the chosen name over the X's in `pattern` itself.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root_ = pattern;
  data_dir_ = root_ + "/data";
  const std::vector<int> ports = FreePorts(3);
  control_ = "127.0.0.1:" + std::to_string(ports[0]);
  pages_port_ = ports[1];
  pages_secure_port_ = ports[2];
}

Bridge::~Bridge() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Process lays this map over the inherited environment, so a variable left out here would come
// through from the test's own.
Env Bridge::Environment() const {
  // A machine key of this bridge's own, nothing of the launcher's, no network sweep and no
  // siblings' port (whose announcements go to this PC's broadcast addresses): tests send
  // traffic only to loopback. The pages' ports are this bridge's own, and its root certificate
  // goes into a folder of its own, never into this PC's trust store.
  return {{"QUARNEL_MACHINE_KEY", root_ + "/machine.key"},
          {"QUARNEL_LAUNCHER", ""},
          {"QUARNEL_NETWORK_SEARCH", "off"},
          {"QUARNEL_PEER_PORT", "off"},
          {"QUARNEL_LAN_HTTP", std::to_string(pages_port_)},
          {"QUARNEL_LAN_HTTPS", std::to_string(pages_secure_port_)},
          {"QUARNEL_TRUST_DIR", TrustDir()}};
}

std::vector<std::string> Bridge::commandLine(std::vector<std::string> args) const {
  std::vector<std::string> argv = wrap_;
  argv.push_back(QuarnelBin());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Ran Bridge::Pair(const std::string& origin, const std::string& code) const {
  return RunToEnd(commandLine({"pair", "--data-dir", data_dir_, "--url", origin, "--code", code}),
                  Environment());
}

std::unique_ptr<Process> Bridge::Run(const Env& extra, Stdin in) const {
  Env env = Environment();
  // Assignment, not insertion, lets `extra` override the bridge's defaults.
  for (const auto& [k, v] : extra) env[k] = v;
  return std::make_unique<Process>(
      commandLine({"run", "--data-dir", data_dir_, "--control", control_}), env, in);
}

Ran Bridge::Tell(const std::string& command) const {
  return RunToEnd(commandLine({command, "--control", control_}), Environment());
}

// Null stands alike for output that does not parse, a missing member, a step into a non-object and
// a member that is null.
boost::json::value Bridge::StatusAt(std::initializer_list<const char*> path) const {
  base::Result<boost::json::value> status = base::ParseJson(Tell("status").out);
  if (!status.Ok()) return nullptr;
  const boost::json::value* at = &*status;
  for (const char* key : path) {
    if (!at->is_object() || (at = at->as_object().if_contains(key)) == nullptr) return nullptr;
  }
  return *at;
}

std::string Bridge::Scalar(const std::string& sql, const std::vector<std::string>& params) const {
  sqlite3* db = nullptr;
  std::string value;
  const std::string path = data_dir_ + "/bridge.db";
  // Read-only, so a query made before the database exists fails instead of creating an empty file.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      for (std::size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers parameters from 1.
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
      }
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // Copied now, since the column's text is freed with the statement.
        if (text != nullptr) value = reinterpret_cast<const char*>(text);
      }
    }
    sqlite3_finalize(stmt);
  }
  // The handle needs closing even when the open failed, and only after its statement is finalized.
  sqlite3_close(db);
  return value;
}

}  // namespace quarnel::e2e
