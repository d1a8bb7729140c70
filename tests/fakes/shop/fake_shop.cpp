/*
 * Serves the bridge's API over HTTP from state that a test scripts. For each request the server's
 * handler builds a `ShopRequest`, finds its route and calls `answer`, which logs it, shows it to
 * the observer and then takes the first it finds of a queued failure, the route's own handler and
 * the built-in answer. The built-in shop works by a chain of tokens: pairing gives a device token,
 * a session turns that into an access token, and the remaining routes ask for the access token.
 * Setters, getters and requests meet on mu_, which is released while observers and handlers run.
 */
#include "fakes/shop/fake_shop.h"

#include <boost/json.hpp>
#include <utility>

#include "base/time_text.h"
#include "http/server.h"

namespace quarnel::fakes {
namespace {

constexpr std::string_view kPrefix = "/api/bridge/v1/";
// 67,108,864 bytes (64 MiB), the limit given to `ReadBody` for one request.
constexpr std::size_t kMaxBody = 64 << 20;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; with `form`, "+" is a blank.
std::string unescape(std::string_view s, bool form) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "%4A" becomes 4 * 16 + 10 = 74, the letter "J". A "%" without two hex digits after it is
    // kept as it stands, so decoding cannot fail.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (form && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The route of a method and a path below the prefix; the job id of ack and nack.
ShopRoute routeOf(std::string_view method, std::string_view rest, std::string& job_id) {
  // A known path with another method matches nothing below and ends as kUnknown, so it is answered
  // 404 rather than 405.
  const bool post = method == "POST";
  const bool get = method == "GET";
  if (rest == "pair" && post) return ShopRoute::kPair;
  if (rest == "session" && post) return ShopRoute::kSession;
  if (rest == "sync" && get) return ShopRoute::kSync;
  if (rest == "heartbeat" && post) return ShopRoute::kHeartbeat;
  if (rest == "jobs" && get) return ShopRoute::kJobs;
  if (rest == "changes" && get) return ShopRoute::kChanges;
  if (rest == "documents" && get) return ShopRoute::kDocuments;
  if (rest == "intents" && post) return ShopRoute::kIntents;
  if (rest == "found" && post) return ShopRoute::kFound;
  if (rest == "acme-challenge" && post) return ShopRoute::kChallengeSet;
  if (rest == "acme-challenge" && method == "DELETE") return ShopRoute::kChallengeClear;
  constexpr std::string_view kJobs = "jobs/";
  if (post && rest.substr(0, kJobs.size()) == kJobs) {
    const std::string_view tail = rest.substr(kJobs.size());
    const auto slash = tail.rfind('/');
    // "jobs/17/ack" leaves the tail "17/ack", split at its last slash. A further slash before that
    // one, as in "jobs/1/7/ack", makes the route unknown.
    if (slash != std::string_view::npos &&
        tail.substr(0, slash).find('/') == std::string_view::npos) {
      const std::string_view verb = tail.substr(slash + 1);
      if (verb == "ack" || verb == "nack") {
        // Decoded after the split, so "jobs/a%2Fb/ack" gives the id "a/b" and the escaped slash
        // does not count as a separator.
        job_id = unescape(tail.substr(0, slash), false);
        return verb == "ack" ? ShopRoute::kAck : ShopRoute::kNack;
      }
    }
  }
  return ShopRoute::kUnknown;
}

// Bad JSON gives a null value instead of an exception, so callers need only test for the type they
// expect.
boost::json::value parsed(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  return ec ? boost::json::value() : v;
}

std::string nowText() { return base::FormatRfc3339Utc(base::Clock::now(), base::Fraction::kNone); }

// The idempotency keys of an intents request's body, in order.
std::vector<std::string> intentKeys(std::string_view body) {
  std::vector<std::string> keys;
  const boost::json::value parsed_body = parsed(body);
  const auto* intents =
      parsed_body.is_object() ? parsed_body.get_object().if_contains("intents") : nullptr;
  if (intents == nullptr || !intents->is_array()) return keys;
  for (const auto& intent : intents->get_array()) {
    const auto* key =
        intent.is_object() ? intent.get_object().if_contains("idempotencyKey") : nullptr;
    // An intent without a string key still adds an entry, so the list has one for each element of
    // the array.
    keys.emplace_back(key != nullptr && key->is_string() ? key->get_string() : "");
  }
  return keys;
}

}  // namespace

// The views point at string literals and so stay valid for the whole run.
std::string_view RouteName(ShopRoute route) {
  switch (route) {
    case ShopRoute::kPair:
      return "pair";
    case ShopRoute::kSession:
      return "session";
    case ShopRoute::kSync:
      return "sync";
    case ShopRoute::kHeartbeat:
      return "heartbeat";
    case ShopRoute::kJobs:
      return "jobs";
    case ShopRoute::kAck:
      return "ack";
    case ShopRoute::kNack:
      return "nack";
    case ShopRoute::kChanges:
      return "changes";
    case ShopRoute::kDocuments:
      return "documents";
    case ShopRoute::kIntents:
      return "intents";
    case ShopRoute::kFound:
      return "found";
    case ShopRoute::kChallengeSet:
      return "acme-challenge set";
    case ShopRoute::kChallengeClear:
      return "acme-challenge clear";
    case ShopRoute::kUnknown:
      break;
  }
  return "unknown";
}

ShopAnswer ShopAnswer::Json(std::string body, int status) {
  ShopAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

ShopAnswer ShopAnswer::Error(int status, std::string_view code, std::string_view message) {
  boost::json::object o;
  o["error"] = code;
  o["message"] = message;
  return Json(boost::json::serialize(o), status);
}

ShopAnswer ShopAnswer::Empty(int status) {
  ShopAnswer a;
  a.status = status;
  // With an empty type, the handler in `Start` sends no Content-Type.
  a.content_type.clear();
  return a;
}

// Compares decoded keys pair by pair, and the first match wins: for "a=1&a=2", "a" gives "1". A
// missing key and a key without a value give the same result here; `HasParam` tells them apart.
std::string ShopRequest::Param(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (unescape(pair.substr(0, eq), true) == key) {
      // The pair is cut at its first "=", so "q=a=b" gives "a=b".
      return eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
    }
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return {};
}

bool ShopRequest::HasParam(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (unescape(pair.substr(0, pair.find('=')), true) == key) return true;
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return false;
}

base::Result<std::unique_ptr<FakeShop>> FakeShop::Start(int port, const std::string& ipv4) {
  // Bound first, so that the real port is known, also when `port` is 0, and stored before the
  // server can run the handler.
  auto listener = http::Listener::Listen(ipv4 + ":" + std::to_string(port));
  if (!listener.Ok()) return listener.Err();
  std::unique_ptr<FakeShop> shop(new FakeShop());
  shop->ipv4_ = ipv4;
  shop->port_ = listener->Port();
  // A plain pointer is enough: the shop lives on the heap and does not move when its unique_ptr is
  // handed out, and its destructor closes the server.
  FakeShop* self = shop.get();
  auto handler = [self](http::Request& req) -> http::Response {
    ShopRequest r;
    r.method = req.Method();
    r.target = req.Target();
    // Both clocks are read before the body, so a slow upload does not shift the recorded time of
    // arrival.
    r.at = base::Clock::now();
    r.arrived = std::chrono::steady_clock::now();
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    r.headers = req.Header();
    auto body = req.ReadBody(kMaxBody);
    // When the body cannot be read it stays empty, and the request is still logged and answered.
    if (body.Ok()) r.body = std::move(*body);
    if (std::string_view(r.path).substr(0, kPrefix.size()) == kPrefix) {
      r.route = routeOf(r.method, std::string_view(r.path).substr(kPrefix.size()), r.job_id);
    }
    ShopAnswer a = self->answer(r);
    // The wait comes after `answer`, so the request is already logged and has had its effect on
    // the shop's state while the client is still waiting.
    if (a.delay.count() > 0) req.Context().SleepFor(a.delay);
    http::Response resp;
    resp.headers = std::move(a.headers);
    resp.status = a.status;
    resp.body = std::move(a.body);
    if (!a.content_type.empty() && !resp.body.empty()) {
      resp.headers.Set("Content-Type", a.content_type);
    }
    if (!a.retry_after.empty()) resp.headers.Set("Retry-After", a.retry_after);
    if (!a.date.empty()) resp.headers.Set("Date", a.date);
    return resp;
  };
  http::Options options;
  options.request_timeout = std::chrono::seconds(60);
  auto server = http::Server::Serve(std::move(*listener), handler, std::move(options));
  if (!server.Ok()) return server.Err();
  shop->server_ = std::move(*server);
  return shop;
}

FakeShop::~FakeShop() { Close(); }

void FakeShop::Close() {
  if (server_) {
    (void)server_->Close(std::chrono::seconds(1));
    // Leaves nothing to close for a second call, such as the destructor's after a test has closed
    // the shop itself.
    server_.reset();
  }
}

std::string FakeShop::Origin() const { return "http://" + ipv4_ + ":" + std::to_string(port_); }
int FakeShop::Port() const { return port_; }

void FakeShop::FailNext(ShopRoute route, int n, ShopAnswer answer) {
  std::lock_guard lock(mu_);
  // Appends, so calls add up: two answers of one kind and then one of another are given in that
  // order, each used once. A count of 0 or less adds nothing.
  for (int i = 0; i < n; ++i) scripts_[route].fail_next.push_back(answer);
}

void FakeShop::Answer(ShopRoute route, ShopAnswer answer) {
  // A fixed answer is a handler that ignores its request, so this and `Handle` replace each other.
  Handle(route, [answer = std::move(answer)](const ShopRequest&) { return answer; });
}

void FakeShop::Handle(ShopRoute route, HandlerFn fn) {
  std::lock_guard lock(mu_);
  // An empty function brings the built-in answer back. Failures already queued for the route stay
  // and are given first.
  scripts_[route].handler = std::move(fn);
}

void FakeShop::Reset(ShopRoute route) {
  std::lock_guard lock(mu_);
  // Drops the queued failures along with the handler.
  scripts_.erase(route);
}

void FakeShop::SetCode(std::string code) {
  std::lock_guard lock(mu_);
  code_ = std::move(code);
}

void FakeShop::SetBridge(std::string bridge_json) {
  std::lock_guard lock(mu_);
  // Each pairing takes a copy, so bridges paired earlier keep the one they had; a request with no
  // known pairing is answered with the newest.
  bridge_ = std::move(bridge_json);
}

void FakeShop::AcceptDeviceToken(std::string token) {
  std::lock_guard lock(mu_);
  // Such a token can open a session but belongs to no pairing: its requests are answered with the
  // bridge set last, and `bridgeOf` finds no id for them.
  device_tokens_.insert(std::move(token));
}

void FakeShop::SetExpiresIn(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  // Only reported to the client: no token here expires by time. `RevokeAccess` is what ends access
  // tokens.
  expires_in_ = seconds;
}

void FakeShop::RevokeAccess() {
  std::lock_guard lock(mu_);
  // Device tokens stay, so a client can open a new session after its 401. device_of_access_ stays
  // as well, so the log still shows which bridge used a revoked token.
  access_tokens_.clear();
}

void FakeShop::SetSync(std::string body) {
  std::lock_guard lock(mu_);
  sync_ = std::move(body);
}

void FakeShop::SetSyncFor(const std::string& bridge_id, std::string body) {
  std::lock_guard lock(mu_);
  // Goes before the body given to `SetSync`, for the bridge whose JSON has this "id".
  sync_for_[bridge_id] = std::move(body);
}

void FakeShop::SetDiscover(bool discover) {
  std::lock_guard lock(mu_);
  discover_ = discover;
}

void FakeShop::OfferUpdate(std::string manifest, std::string signature) {
  boost::json::object o;
  o["manifest"] = manifest;
  o["signature"] = signature;
  std::lock_guard lock(mu_);
  // Serialized once here and repeated in each built-in heartbeat until `ClearUpdate`, after which
  // the member is null again.
  update_ = boost::json::serialize(o);
}

void FakeShop::ClearUpdate() {
  std::lock_guard lock(mu_);
  update_.clear();
}

void FakeShop::SetDocument(std::string kind, std::string json) {
  std::lock_guard lock(mu_);
  // The text is not parsed but later spliced into the answer as it is, so it must be valid JSON
  // for the answer to be.
  documents_[std::move(kind)] = std::move(json);
  // The revision is the cursor of the documents answer; raising it makes a client that asks with
  // the old cursor get everything again.
  ++documents_rev_;
}

void FakeShop::SetNumberBlock(std::string json) {
  std::lock_guard lock(mu_);
  number_block_ = std::move(json);
  // The block shares the documents' revision, so a new block also sends all documents again.
  ++documents_rev_;
}

void FakeShop::ScriptIntent(std::string key, IntentScript script) {
  std::lock_guard lock(mu_);
  // Looked up only for a key the ledger does not hold; once an intent is kept, a new script for
  // its key changes nothing.
  intent_scripts_[std::move(key)] = std::move(script);
}

void FakeShop::RefuseIntent(std::string key, ShopAnswer answer) {
  std::lock_guard lock(mu_);
  // One such key refuses the whole request it comes in, other intents included.
  intent_refusals_[std::move(key)] = std::move(answer);
}

void FakeShop::RefuseBatches(ShopAnswer answer) {
  std::lock_guard lock(mu_);
  // Applies to requests with more than one intent; a single intent still goes through.
  batch_refusal_ = std::move(answer);
}

void FakeShop::ClearIntentRefusals() {
  std::lock_guard lock(mu_);
  intent_refusals_.clear();
  batch_refusal_.reset();
}

void FakeShop::SetIntentsStatus(int status) {
  std::lock_guard lock(mu_);
  // Sent after the intents have been kept, so with an error status the client sees a failure while
  // the ledger has them, and sending them again gives duplicates.
  intents_status_ = status;
}

std::map<std::string, LedgerEntry> FakeShop::Ledger() const {
  std::lock_guard lock(mu_);
  return ledger_;
}

std::vector<std::vector<std::string>> FakeShop::IntentBatches() const {
  std::vector<std::vector<std::string>> batches;
  // Taken from the log, so refused requests are included and `ClearRequests` empties the result.
  // `Requests` takes the lock, so this method must not hold it.
  for (const auto& r : Requests(ShopRoute::kIntents)) batches.push_back(intentKeys(r.body));
  return batches;
}

std::vector<std::string> FakeShop::DeviceTokens() const {
  std::lock_guard lock(mu_);
  // In the order of pairing; tokens from `AcceptDeviceToken` are not among them.
  return issued_devices_;
}

std::vector<ShopRequest> FakeShop::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<ShopRequest> FakeShop::Requests(ShopRoute route) const {
  std::lock_guard lock(mu_);
  std::vector<ShopRequest> out;
  for (const auto& r : log_) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

std::size_t FakeShop::Count(ShopRoute route) const { return Requests(route).size(); }

void FakeShop::Observe(std::function<void(const ShopRequest&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void FakeShop::ClearRequests() {
  std::lock_guard lock(mu_);
  // Forgets only the log: tokens, scripts and the ledger stay.
  log_.clear();
}

ShopAnswer FakeShop::answer(ShopRequest& request) {
  HandlerFn handler;
  std::function<void(const ShopRequest&)> observer;
  {
    std::lock_guard lock(mu_);
    // Found before the request is logged, so that the logged copy carries it too.
    request.bridge = bridgeOf(request);
    log_.push_back(request);
    observer = observer_;
  }
  // Runs with the request logged but the answer not yet chosen, and without the lock, so an
  // observer can call the shop and even script the answer to this very request.
  if (observer) observer(request);
  {
    std::lock_guard lock(mu_);
    if (request.route == ShopRoute::kUnknown) {
      return ShopAnswer::Error(404, "not_found", "there is no such route");
    }
    auto it = scripts_.find(request.route);
    if (it != scripts_.end()) {
      // Each queued answer is used up by one request; the handler gets its turn once the queue is
      // empty.
      if (!it->second.fail_next.empty()) {
        ShopAnswer a = std::move(it->second.fail_next.front());
        it->second.fail_next.pop_front();
        return a;
      }
      // Copied, so that the call below still has it if another thread replaces or resets the route
      // meanwhile.
      handler = it->second.handler;
    }
  }
  // Outside the lock: a handler may call back into the shop.
  return handler ? handler(request) : BuiltIn(request);
}

ShopAnswer FakeShop::BuiltIn(const ShopRequest& request) {
  // `builtIn` and the helpers it calls expect mu_ to be held and do not take it; handlers, which
  // run without it, come in through here.
  std::lock_guard lock(mu_);
  return builtIn(request);
}

bool FakeShop::bearerKnown(const ShopRequest& request) const {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string& auth = request.headers.Get("Authorization");
  return auth.substr(0, kBearer.size()) == kBearer &&
         access_tokens_.count(auth.substr(kBearer.size())) > 0;
}

// Goes from access token to device token to that pairing's JSON and its "id", and stops at the
// first missing link. A session request carries a device token instead, so it is logged without a
// bridge.
std::string FakeShop::bridgeOf(const ShopRequest& request) const {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string& auth = request.headers.Get("Authorization");
  if (auth.substr(0, kBearer.size()) != kBearer) return "";
  const auto device = device_of_access_.find(auth.substr(kBearer.size()));
  if (device == device_of_access_.end()) return "";
  const auto bridge = bridge_of_device_.find(device->second);
  if (bridge == bridge_of_device_.end()) return "";
  const boost::json::value v = parsed(bridge->second);
  const auto* id = v.is_object() ? v.get_object().if_contains("id") : nullptr;
  return id != nullptr && id->is_string() ? std::string(id->get_string()) : "";
}

ShopAnswer FakeShop::builtIn(const ShopRequest& request) {
  // The member "bridge" of the pairing the request speaks for: of its device token or its access
  // token, else the one set last.
  std::string device;
  constexpr std::string_view kDevice = "Device ";
  constexpr std::string_view kBearer = "Bearer ";
  const std::string& auth = request.headers.Get("Authorization");
  if (auth.substr(0, kDevice.size()) == kDevice) {
    device = auth.substr(kDevice.size());
  } else if (auth.substr(0, kBearer.size()) == kBearer) {
    const auto it = device_of_access_.find(auth.substr(kBearer.size()));
    if (it != device_of_access_.end()) device = it->second;
  }
  const auto paired = bridge_of_device_.find(device);
  const boost::json::value bridge =
      parsed(paired != bridge_of_device_.end() ? paired->second : bridge_);
  // Pairing and sessions are answered before the access token check, since a client needs them to
  // get such a token.
  switch (request.route) {
    case ShopRoute::kPair: {
      const boost::json::value body = parsed(request.body);
      const auto* code = body.is_object() ? body.get_object().if_contains("code") : nullptr;
      // A code stays good for further pairings until `SetCode` changes it.
      if (code == nullptr || !code->is_string() || code->get_string() != code_) {
        return ShopAnswer::Error(403, "code_unknown", "this pairing code is unknown or used up");
      }
      // Both kinds of token draw on one counter, so no number is used twice: after "device-4" the
      // next session gets "access-5".
      const std::string token = "device-" + std::to_string(++counter_);
      device_tokens_.insert(token);
      issued_devices_.push_back(token);
      bridge_of_device_[token] = bridge_;
      boost::json::object o;
      o["bridge"] = bridge;
      o["deviceToken"] = token;
      return ShopAnswer::Json(boost::json::serialize(o));
    }
    case ShopRoute::kSession: {
      if (auth.substr(0, kDevice.size()) != kDevice ||
          device_tokens_.count(auth.substr(kDevice.size())) == 0) {
        return ShopAnswer::Error(401, "device_unknown", "this bridge is not paired with the shop");
      }
      const std::string token = "access-" + std::to_string(++counter_);
      // Access tokens from earlier sessions of the same device stay valid beside the new one.
      access_tokens_.insert(token);
      device_of_access_[token] = auth.substr(kDevice.size());
      boost::json::object o;
      o["accessToken"] = token;
      o["expiresIn"] = expires_in_;
      o["bridge"] = bridge;
      return ShopAnswer::Json(boost::json::serialize(o));
    }
    case ShopRoute::kUnknown:
      return ShopAnswer::Error(404, "not_found", "there is no such route");
    default:
      break;
  }
  if (!bearerKnown(request)) {
    return ShopAnswer::Error(401, "access_unknown", "the access token is not valid");
  }
  switch (request.route) {
    case ShopRoute::kSync: {
      const auto own = sync_for_.find(bridgeOf(request));
      if (own != sync_for_.end() || !sync_.empty()) {
        // Dated like the default answer: the bridge sets the offline receipts' clock by it.
        ShopAnswer a = ShopAnswer::Json(own != sync_for_.end() ? own->second : sync_);
        a.date = base::FormatHttpDate(base::Clock::now());
        return a;
      }
      boost::json::object o;
      o["bridge"] = bridge;
      o["printers"] = boost::json::array();
      o["pollSeconds"] = 30;
      o["lan"] = nullptr;
      o["siblings"] = boost::json::array();
      o["publicName"] = nullptr;
      o["fiscalOffline"] = nullptr;
      o["fiscalReport"] = nullptr;
      ShopAnswer a = ShopAnswer::Json(boost::json::serialize(o));
      a.date = base::FormatHttpDate(base::Clock::now());
      return a;
    }
    case ShopRoute::kHeartbeat:
      return heartbeat();
    case ShopRoute::kJobs:
      return ShopAnswer::Json(R"({"jobs":[],"hasMore":false})");
    case ShopRoute::kChanges:
      return ShopAnswer::Json(R"({"cursor":"","changed":[]})");
    case ShopRoute::kDocuments:
      return documents(request);
    case ShopRoute::kIntents:
      return intents(request);
    default:
      return ShopAnswer::Empty();  // ack, nack, found, acme-challenge
  }
}

ShopAnswer FakeShop::heartbeat() const {
  // Written by hand so that the update offer goes out exactly as it was given.
  const std::string body = R"({"serverTime":")" + nowText() + R"(","discover":)" +
                           (discover_ ? "true" : "false") + R"(,"update":)" +
                           (update_.empty() ? std::string("null") : update_) + "}";
  return ShopAnswer::Json(body);
}

ShopAnswer FakeShop::documents(const ShopRequest& request) const {
  const std::string cursor = "rev-" + std::to_string(documents_rev_);
  // With the revision at 3, "since=rev-3" is answered as unchanged, with no documents and a null
  // number block; another cursor, or none, gets the full set.
  const bool unchanged = request.Param("since") == cursor;
  std::string docs = "{";
  if (!unchanged) {
    for (const auto& [kind, json] : documents_) {
      // More than the opening brace means a document came before, so a comma is due.
      if (docs.size() > 1) docs += ",";
      docs += boost::json::serialize(boost::json::value(kind)) + ":" + json;
    }
  }
  docs += "}";
  // The documents' bytes are spliced in as they were given, odd spacing and big numbers too.
  const std::string body =
      R"({"cursor":")" + cursor + R"(","unchanged":)" + (unchanged ? "true" : "false") +
      R"(,"serverClock":")" + nowText() + R"(","numberBlock":)" +
      (unchanged ? std::string("null") : number_block_) + R"(,"documents":)" + docs + "}";
  return ShopAnswer::Json(body);
}

ShopAnswer FakeShop::intents(const ShopRequest& request) {
  const std::vector<std::string> keys = intentKeys(request.body);
  // All keys are checked before one is applied, so a refused request leaves the ledger as it was.
  for (const auto& key : keys) {
    if (auto it = intent_refusals_.find(key); it != intent_refusals_.end()) return it->second;
  }
  if (keys.size() > 1 && batch_refusal_) return *batch_refusal_;
  boost::json::array results;
  for (const auto& key : keys) {
    boost::json::object r;
    r["idempotencyKey"] = key;
    // The ledger decides first, so a repeated key creates no second order and gets the order id
    // and number of the first time. Since it is filled inside this loop, a key repeated within one
    // request is a duplicate too.
    if (auto kept = ledger_.find(key); kept != ledger_.end()) {
      LedgerEntry& entry = kept->second;
      ++entry.seen;
      ++entry.duplicates;
      r["outcome"] = "duplicate";
      r["originalOutcome"] = entry.outcome;
      if (!entry.order_id.empty()) r["orderId"] = entry.order_id;
      if (!entry.order_number.empty()) r["orderNumber"] = entry.order_number;
      results.push_back(std::move(r));
      continue;
    }
    const auto scripted = intent_scripts_.find(key);
    const IntentScript script =
        scripted != intent_scripts_.end() ? scripted->second : IntentScript{};
    // Left out of the results and not kept, so the client gets no word of it and the same key is
    // treated as new next time.
    if (!script.answered) continue;
    r["outcome"] = script.outcome;
    if (!script.reason.empty()) r["reason"] = script.reason;
    if (!script.error.empty()) r["error"] = script.error;
    // A server that asks to have an intent again has not kept it.
    if (script.outcome != "retry") {
      LedgerEntry entry;
      entry.outcome = script.outcome;
      entry.seen = 1;
      if (script.outcome == "applied") {
        // Only an applied intent makes an order. When the count reaches 7, it gets "order-7" and
        // "W-1007".
        ++orders_;
        entry.order_id = "order-" + std::to_string(orders_);
        entry.order_number = "W-" + std::to_string(1000 + orders_);
        r["orderId"] = entry.order_id;
        r["orderNumber"] = entry.order_number;
      }
      ledger_[key] = entry;
    }
    results.push_back(std::move(r));
  }
  boost::json::object o;
  o["serverClock"] = nowText();
  o["results"] = std::move(results);
  // The scripted status covers only this answer; refusals returned above carry their own.
  return ShopAnswer::Json(boost::json::serialize(o), intents_status_);
}

}  // namespace quarnel::fakes
