// A fake shop server for tests and the demo: the server's bridge API under "/api/bridge/v1/"
// on 127.0.0.1 or another IPv4 address (port chosen by the system unless one is given), served
// by the bridge's own HTTP server core.
//
// Every route has a built-in answer that behaves like a small, coherent server: pair takes the
// shop's pairing code and hands out a device token; session takes a device token it handed out
// (or was told to accept) and hands out an access token; every other route wants "Bearer " and
// an access token it handed out, and answers 401 otherwise. Beyond that, each route is
// scripted on its own, without touching the others:
//
//   - `FailNext(route, n, answer)`: the next n requests of the route get that answer;
//   - `Answer(route, answer)`: from then on every request gets it;
//   - `Handle(route, fn)`: from then on every request is answered by fn (which may call the
//     built-in answer, `BuiltIn`);
//   - `Reset(route)`: back to the built-in answer.
//
// A request takes the first of these that applies, in that order; scripted answers skip the
// token check. An answer can carry a status, a body, `Retry-After`, `Date`, other header fields
// and a delay. Every request is logged (`Requests`). All members are thread-safe.
//
// Several bridges may pair with one shop: each pairing takes the member "bridge" set at that
// time (`SetBridge`), its session hands that member out again, and its Bearer calls are logged
// with its bridge id; a sync answer set for one bridge id (`SetSyncFor`) goes to that bridge
// only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "http/headers.h"

namespace quarnel::http {
class Server;
}

namespace quarnel::fakes {

enum class ShopRoute {
  kPair,            // POST /api/bridge/v1/pair
  kSession,         // POST /api/bridge/v1/session
  kSync,            // GET /api/bridge/v1/sync
  kHeartbeat,       // POST /api/bridge/v1/heartbeat
  kJobs,            // GET /api/bridge/v1/jobs
  kAck,             // POST /api/bridge/v1/jobs/{id}/ack
  kNack,            // POST /api/bridge/v1/jobs/{id}/nack
  kChanges,         // GET /api/bridge/v1/changes
  kDocuments,       // GET /api/bridge/v1/documents
  kIntents,         // POST /api/bridge/v1/intents
  kFound,           // POST /api/bridge/v1/found
  kChallengeSet,    // POST /api/bridge/v1/acme-challenge
  kChallengeClear,  // DELETE /api/bridge/v1/acme-challenge
  kUnknown,         // anything else (answered 404; logged, never scripted)
};

// "pair", "session", ..., "ack", "nack", "acme-challenge set", "acme-challenge clear".
std::string_view RouteName(ShopRoute route);

struct ShopAnswer {
  int status = 200;
  std::string body;  // sent as it is
  std::string content_type = "application/json";
  std::string retry_after;             // the header "Retry-After" when not empty
  std::string date;                    // the header "Date" when not empty
  http::Headers headers;               // any other header fields ("Location", ...)
  std::chrono::milliseconds delay{0};  // waited before answering (cut short by `Close`)

  // 200 with a JSON body; an error answer {"error", "message"} with a status.
  static ShopAnswer Json(std::string body, int status = 200);
  static ShopAnswer Error(int status, std::string_view code, std::string_view message);
  static ShopAnswer Empty(int status = 204);
};

struct ShopRequest {
  ShopRoute route = ShopRoute::kUnknown;
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // without the "?"
  std::string job_id;  // ack and nack: the job id, unescaped
  std::string bridge;  // the id of the paired bridge whose access token it carries, else empty
  http::Headers headers;
  std::string body;
  base::TimePoint at;
  // When it arrived on this process's steady clock, which a step of any wall clock leaves as
  // it is: for the rhythm of a bridge's calls.
  std::chrono::steady_clock::time_point arrived;

  // The value of a query parameter (form-decoded); "" when absent.
  std::string Param(std::string_view key) const;
  bool HasParam(std::string_view key) const;
};

// How the intents ledger answers one key the first time it sees it. A key answered with an
// outcome other than "retry" is kept in the ledger; every later request with it is answered
// "duplicate" with that outcome as "originalOutcome".
struct IntentScript {
  std::string outcome = "applied";  // "applied", "refused", "retry", any word
  std::string reason;
  std::string error;
  bool answered = true;  // false: the answer leaves the key out (not kept either)
};

// One key the intents ledger kept: what it first answered and how often the key came.
struct LedgerEntry {
  std::string outcome;
  std::string order_id;  // "order-<n>" for "applied", else empty
  std::string order_number;
  int seen = 0;        // requests that carried the key, the first included
  int duplicates = 0;  // of them answered "duplicate"
};

class FakeShop {
 public:
  using HandlerFn = std::function<ShopAnswer(const ShopRequest&)>;

  // Listens on `ipv4` at `port` (0: the system chooses). Started on a thread inside a test's
  // network namespace, it listens there.
  static base::Result<std::unique_ptr<FakeShop>> Start(int port = 0,
                                                       const std::string& ipv4 = "127.0.0.1");
  ~FakeShop();
  FakeShop(const FakeShop&) = delete;
  FakeShop& operator=(const FakeShop&) = delete;

  // "http://<ipv4>:<port>"
  std::string Origin() const;
  int Port() const;

  // Scripting (see the file comment).
  void FailNext(ShopRoute route, int n, ShopAnswer answer);
  void Answer(ShopRoute route, ShopAnswer answer);
  void Handle(ShopRoute route, HandlerFn fn);
  void Reset(ShopRoute route);
  // The built-in answer to a request.
  ShopAnswer BuiltIn(const ShopRequest& request);

  // The built-in server's state.
  void SetCode(std::string code);  // the pairing code pair takes ("ABCD-EFGH-JKLM")
  // The member "bridge" of pair, session and sync (compact JSON); a bridge paired earlier keeps
  // the one it was paired with.
  void SetBridge(std::string bridge_json);
  void AcceptDeviceToken(std::string token);
  void SetExpiresIn(std::int64_t seconds);  // "expiresIn" of session (3600)
  // Forgets every access token handed out, so the next Bearer call gets 401.
  void RevokeAccess();
  // The body of the built-in sync answer (a JSON object), for every bridge, or for the bridge
  // paired with the id `bridge_id` (it comes first for that bridge).
  void SetSync(std::string body);
  void SetSyncFor(const std::string& bridge_id, std::string body);
  // The device tokens pair handed out, in order.
  std::vector<std::string> DeviceTokens() const;

  // Heartbeat: "discover" of the built-in answer, and its "update" (both texts as they are
  // sent, normally standard Base64; tests sign with support/update_key.h); `ClearUpdate`
  // answers "update": null again.
  void SetDiscover(bool discover);
  void OfferUpdate(std::string manifest, std::string signature);
  void ClearUpdate();

  // Documents: each kind's JSON, sent byte for byte. Every change takes a new cursor
  // ("rev-<n>"); a request whose "since" is the current cursor is answered "unchanged" without
  // documents. The block is the member "numberBlock" as it is (JSON; "null" when none).
  void SetDocument(std::string kind, std::string json);
  void SetNumberBlock(std::string json);

  // Intents: a ledger idempotent by key (see `IntentScript`; a key not scripted is applied).
  void ScriptIntent(std::string key, IntentScript script);
  // Every request that carries `key` gets `answer` instead, and nothing of it is kept.
  void RefuseIntent(std::string key, ShopAnswer answer);
  // Every request of more than one intent gets `answer`, and nothing of it is kept.
  void RefuseBatches(ShopAnswer answer);
  void ClearIntentRefusals();
  // The status of the ledger's answers (200; 404 tells of a server that answers the intents it
  // knows under a 404).
  void SetIntentsStatus(int status);
  std::map<std::string, LedgerEntry> Ledger() const;
  // The keys of each intents request, in arrival order.
  std::vector<std::vector<std::string>> IntentBatches() const;

  // Every request so far, in arrival order; those of one route.
  std::vector<ShopRequest> Requests() const;
  std::vector<ShopRequest> Requests(ShopRoute route) const;
  // Called with each request as it arrives (on the connection's thread).
  void Observe(std::function<void(const ShopRequest&)> observer);
  std::size_t Count(ShopRoute route) const;
  void ClearRequests();

  // Stops serving; requests waiting in a delay are cut short. Called by the destructor.
  void Close();

 private:
  FakeShop() = default;
  struct Script {
    std::deque<ShopAnswer> fail_next;
    HandlerFn handler;  // empty: built-in
  };
  ShopAnswer answer(ShopRequest& request);
  ShopAnswer builtIn(const ShopRequest& request);
  ShopAnswer heartbeat() const;
  ShopAnswer documents(const ShopRequest& request) const;
  ShopAnswer intents(const ShopRequest& request);
  bool bearerKnown(const ShopRequest& request) const;
  // The bridge id of the pairing whose access token the request carries; empty when none.
  std::string bridgeOf(const ShopRequest& request) const;

  std::unique_ptr<http::Server> server_;
  std::string ipv4_;
  int port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  std::map<ShopRoute, Script> scripts_;
  std::vector<ShopRequest> log_;
  std::function<void(const ShopRequest&)> observer_;
  std::string code_ = "ABCD-EFGH-JKLM";
  std::string bridge_ =
      R"({"id":"bridge-1","name":"Front desk","storeId":"store-1","role":"primary"})";
  std::set<std::string> device_tokens_;
  std::vector<std::string> issued_devices_;
  std::set<std::string> access_tokens_;
  std::map<std::string, std::string> bridge_of_device_;  // device token: member "bridge"
  std::map<std::string, std::string> device_of_access_;  // access token: device token
  std::map<std::string, std::string> sync_for_;          // bridge id: sync answer
  std::int64_t expires_in_ = 3600;
  std::int64_t counter_ = 0;
  std::string sync_;  // empty: the default answer
  bool discover_ = false;
  std::string update_;  // the member "update" as JSON
  std::map<std::string, std::string> documents_;
  std::string number_block_ = "null";
  std::int64_t documents_rev_ = 0;
  std::map<std::string, IntentScript> intent_scripts_;
  std::map<std::string, ShopAnswer> intent_refusals_;
  std::optional<ShopAnswer> batch_refusal_;
  int intents_status_ = 200;
  std::map<std::string, LedgerEntry> ledger_;
  std::int64_t orders_ = 0;
};

}  // namespace quarnel::fakes
