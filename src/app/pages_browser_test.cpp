// The shop's pages against the bridge in a real browser: the pages' API with the local hub
// behind it, served by the pages' listeners on loopback. Headless Chromium loads a page from a
// small loopback server of the test and, with clients/hub.js, greets the bridge, takes a hub
// token and receives a printer's event over WebSocket and over server-sent events. A page from
// an origin the bridge does not list is refused. The hub client started again after a stop
// keeps one connection, and the guide's live events' example runs as it is written. Last, the
// example page of clients/examples runs against a paired bridge's whole pages' side, as a
// member of staff would use it, through a restart of the bridge's core, with a grant that has
// ended, opened while the bridge is switched off and on an encrypted port it does not trust;
// served where it is not a secure context, it says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/supervisor.h"
#include "app/testing/app.h"
#include "base/base64.h"
#include "base/json_writer.h"
#include "base/run_program.h"
#include "fakes/escpos/fake_printer.h"
#include "crypto/handles.h"
#include "hub/hub.h"
#include "lan/api.h"
#include "lan/listeners.h"
#include "pages/hub.h"
#include "support/chromium.h"
#include "support/ed25519.h"
#include "support/eventually.h"
#include "support/posted_text.h"
#include "support/temp_dir.h"
#include "token/token.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using pages::PagesHub;

const base::Bytes kLanKey(32, 0x5a);

// The listed page: hello with a fresh nonce, a token with the grant (a call with an
// Authorization header, so the browser asks first), then a printer's event over each
// transport, which the page asks its own server to publish. It posts what it saw to /result.
constexpr char kListedPage[] = R"(<!doctype html><meta charset="utf-8">
<script src="/hub.js"></script>
<script>
const bridge = "BRIDGE", grant = "Bearer GRANT";
const nonceOf = () => {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
};
const within = (promise, what) => Promise.race([promise, new Promise((_, reject) =>
  setTimeout(() => reject(new Error("no " + what)), 20000))]);
async function receive(transport, token) {
  const printerId = "p-" + transport;
  let connected, seen;
  const up = new Promise((resolve) => { connected = resolve; });
  const event = new Promise((resolve) => { seen = resolve; });
  const hub = new QuarnelHub({
    bridge, transport, getToken: async () => token,
    onEvent: (e) => { if (e.type === "printer.status" && e.data.printerId === printerId) seen(e); },
    onState: (s) => { if (s === "connected") connected(); },
  });
  hub.start();
  try {
    await within(up, "connection over " + transport);
    await fetch("/publish", { method: "POST", body: printerId });
    return await within(event, "printer event over " + transport);
  } finally {
    hub.stop();
  }
}
(async () => {
  const out = {};
  try {
    const nonce = nonceOf();
    const hello = await fetch(bridge + "/lan/v1/hello?nonce=" + nonce);
    out.hello = { status: hello.status, body: await hello.json(), nonce };
    const taken = await fetch(bridge + "/lan/v1/realtime-token",
                              { method: "POST", headers: { Authorization: grant } });
    out.token = { status: taken.status, body: await taken.json() };
    out.websocket = await receive("websocket", out.token.body.token);
    out.sse = await receive("sse", out.token.body.token);
  } catch (e) {
    out.error = String(e) + "\n" + e.stack;
  }
  await fetch("/result", { method: "POST", body: JSON.stringify(out) });
})();
</script>)";

// The unlisted page tries the same calls; the browser must not let it read an answer.
constexpr char kUnlistedPage[] = R"(<!doctype html><meta charset="utf-8">
<script>
const bridge = "BRIDGE", grant = "Bearer GRANT";
const attempt = async (path, init) => {
  try { const r = await fetch(bridge + path, init); return "read " + r.status; }
  catch (e) { return "refused: " + e.message; }
};
// A no-cors GET resolves, unreadable, when the bridge answered; a closed port rejects it.
const probe = (base) => fetch(base + "/lan/v1/hello?nonce=" + "A".repeat(43), { mode: "no-cors" })
  .then((r) => r.type, (e) => "refused: " + e.message);
const socket = () => new Promise((resolve) => {
  const ws = new WebSocket(bridge.replace(/^http/, "ws") + "/lan/v1/connection/websocket");
  ws.onopen = () => { ws.close(); resolve("opened"); };
  ws.onerror = () => resolve("refused");
});
(async () => {
  const out = {
    token: await attempt("/lan/v1/realtime-token",
                         { method: "POST", headers: { Authorization: grant } }),
    status: await attempt("/lan/v1/status", { headers: { Authorization: grant } }),
    websocket: await socket(),
    probe: await probe(bridge),
    probeStopped: await probe("STOPPED"),
  };
  await fetch("/result", { method: "POST", body: JSON.stringify(out) });
})();
</script>)";

// clients/hub.js stopped and started again: before its first run connected, from the page while
// that run's token is still being fetched and from inside onState("connecting"), and from inside
// onState("disconnected") once its connection dropped. getToken holds each token until the page
// lets it go: first the one of the run that must connect, then, once it has connected and an
// event came, the others, after which the page stops the hub. The hub must have made one
// connection in each run, and none may outlive that stop (the page asks the test).
constexpr char kStartedAgainPage[] = R"(<!doctype html><meta charset="utf-8">
<script src="/hub.js"></script>
<script>
const bridge = "BRIDGE", grant = "Bearer GRANT";
const within = (promise, what) => Promise.race([promise, new Promise((_, reject) =>
  setTimeout(() => reject(new Error("no " + what)), 20000))]);
// Every WebSocket the hub opens, so that a case can end one as a network fault would.
const sockets = [];
window.WebSocket = class extends window.WebSocket {
  constructor(...args) { super(...args); sockets.push(this); }
};
// Longer than the hub's first wait before it reconnects on its own (at most half a second). A
// timer started after the hub's, with as long a time or longer, runs after it.
const HUB_FIRST_WAIT_MS = 1000;
// How each case starts the hub, whether it then ends the hub's connection, the state (and code)
// in which onState stops and starts it, and which of getToken's calls belongs to the run that
// must connect.
const cases = {
  "started again while the token is fetched": {
    begin: (hub) => { hub.start(); hub.stop(); hub.start(); }, current: 1 },
  "stopped and started from onState": { begin: (hub) => hub.start(), again: "connecting", current: 0 },
  "stopped and started from onState after a drop": {
    begin: (hub) => hub.start(), drop: true, again: "disconnected 3000", current: 0 },
};
async function run(name) {
  const { begin, drop, again, current } = cases[name];
  const taken = await fetch(bridge + "/lan/v1/realtime-token",
                            { method: "POST", headers: { Authorization: grant } });
  const answer = await taken.json();
  const printerId = "p-" + Object.keys(cases).indexOf(name);
  const held = [], states = [];
  let resets = 0, events = 0, restart = again, restarted = Promise.resolve(), connected, seen;
  let up = new Promise((resolve) => { connected = resolve; });
  const event = new Promise((resolve) => { seen = resolve; });
  const hub = new QuarnelHub({
    bridge, transport: "websocket",
    getToken: () => new Promise((release) => held.push(release)).then(() => answer),
    onReset: () => resets++,
    onEvent: (e) => {
      if (e.type === "printer.status" && e.data.printerId === printerId) { events++; seen(); }
    },
    onState: (s, detail) => {
      const state = detail && detail.code !== undefined ? s + " " + detail.code : s;
      states.push(state);
      if (state === restart) {
        restart = null;
        hub.stop();
        hub.start();
        // Started once the hub is through with this report, and so after any reconnect of the
        // run that was stopped.
        restarted = Promise.resolve().then(
          () => new Promise((resolve) => setTimeout(resolve, HUB_FIRST_WAIT_MS)));
      }
      if (s === "connected") connected();
    },
  });
  begin(hub);
  if (!held[current]) throw new Error("getToken was called " + held.length + " times");
  held[current]();
  await within(up, "connection");
  if (drop) {
    up = new Promise((resolve) => { connected = resolve; });
    sockets.at(-1).close();
    await within(up, "connection after the drop");
  }
  await fetch("/publish", { method: "POST", body: printerId });
  await within(event, "printer event");
  const counted = { resets, events };
  await restarted;
  // The tokens of the runs that were stopped: a run that went on with one would connect now.
  held.forEach((release, i) => i === current || release());
  await new Promise((resolve) => setTimeout(resolve, 0));
  hub.stop();
  const left = await (await fetch("/left", { method: "POST" })).json();
  return { ...counted, states, tokens: held.length, left };
}
(async () => {
  const out = {};
  try {
    for (const name of Object.keys(cases)) out[name] = await run(name);
  } catch (e) {
    out.error = String(e) + "\n" + e.stack;
  }
  await fetch("/result", { method: "POST", body: JSON.stringify(out) });
})();
</script>)";

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

// A page's own loopback server: the page, the files of clients/ (the reference clients and the
// examples) and "/result"; every other request goes to `more`, and 404 when it has no answer.
class PageServer {
 public:
  using More = std::function<std::optional<http::Response>(http::Request&)>;

  // With a `name`, the browser calls the server by that name, which it takes to the server's
  // loopback address: a page whose origin is not localhost or a loopback address, and so not a
  // secure context, whose traffic still stays on this machine.
  explicit PageServer(const std::string& address, More more = {}, const std::string& name = {})
      : more_(std::move(more)) {
    auto listener = http::Listener::Listen(address);
    EXPECT_TRUE(listener.Ok()) << listener.Err().Text();
    const std::string host = address.substr(0, address.rfind(':'));
    origin_ = "http://" + (name.empty() ? host : name) + ":" + std::to_string(listener->Port());
    if (!name.empty()) browser_flags_.push_back("--host-resolver-rules=MAP " + name + " " + host);
    auto server = http::Server::Serve(std::move(*listener),
                                      [this](http::Request& req) { return serve(req); }, {});
    EXPECT_TRUE(server.Ok()) << server.Err().Text();
    server_ = std::move(*server);
  }
  ~PageServer() { (void)server_->Close(1s); }

  void SetPage(std::string page) {
    std::lock_guard lock(mu_);
    page_ = std::move(page);
  }
  const std::string& Origin() const { return origin_; }
  // What the browser must be told to reach the server at its origin.
  const std::vector<std::string>& BrowserFlags() const { return browser_flags_; }
  // Where the page's next "/result" goes.
  std::shared_ptr<quarnel::testing::PostedText> NextResult() {
    std::lock_guard lock(mu_);
    result_ = std::make_shared<quarnel::testing::PostedText>();
    return result_;
  }

 private:
  http::Response serve(http::Request& req) {
    const std::string& target = req.Target();
    if (req.Method() == "POST" && target == "/result") {
      std::shared_ptr<quarnel::testing::PostedText> result;
      {
        std::lock_guard lock(mu_);
        result = result_;
      }
      result->Put(req.ReadBody(1 << 20).Value());
      return http::Response::With(204, "text/plain", "");
    }
    if (target == "/page.html") {
      std::lock_guard lock(mu_);
      return http::Response::With(200, "text/html", page_);
    }
    // A client file's query is for the page's own script to read.
    const std::string file = target.substr(0, target.find('?'));
    if (const char* type = clientFile(file)) {
      return http::Response::With(200, type,
                                  quarnel::testing::ReadFile(QUARNEL_CLIENTS_DIR + file));
    }
    if (more_) {
      if (std::optional<http::Response> answer = more_(req)) return std::move(*answer);
    }
    return http::Response::With(404, "text/plain", "");
  }

  // The type of a file of clients/ the page may load; none for any other path.
  static const char* clientFile(const std::string& target) {
    if (target == "/hub.js" || target == "/seal.js" || target == "/examples/shop-page.js") {
      return "text/javascript";
    }
    if (target == "/examples/shop-page.html") return "text/html";
    return nullptr;
  }

  const More more_;
  std::string origin_;
  std::vector<std::string> browser_flags_;
  std::mutex mu_;  // guards page_ and result_
  std::string page_;
  std::shared_ptr<quarnel::testing::PostedText> result_ =
      std::make_shared<quarnel::testing::PostedText>();
  std::unique_ptr<http::Server> server_;
};

// "/publish": the page's request for a printer's event through the hub; "/left": the page's
// question how many connections the hub still holds, answered once it holds none (or after 10
// seconds), while the page is still open.
PageServer::More Publishing(std::shared_ptr<const hub::Hub> hub) {
  return [hub = std::move(hub)](http::Request& req) -> std::optional<http::Response> {
    if (req.Method() != "POST") return std::nullopt;
    if (req.Target() == "/left") {
      (void)quarnel::testing::Eventually([&] { return hub->Clients() == 0; }, 10s);
      return http::Response::With(200, "application/json", std::to_string(hub->Clients()));
    }
    if (req.Target() != "/publish") return std::nullopt;
    const std::string printer = req.ReadBody(100).Value();
    EXPECT_TRUE(hub->PrinterStatus(printer, "reachable", "ok", "closed").Ok());
    return http::Response::With(204, "text/plain", "");
  };
}

// What the page posted after headless Chromium opened it; the browser's own words otherwise.
json::value Browse(PageServer& pages) {
  const quarnel::testing::HeadlessChromium chromium;
  const base::Context ctx = base::Context::Background().WithCancel();
  const std::shared_ptr<quarnel::testing::PostedText> result = pages.NextResult();
  std::string said;
  std::vector<std::string> args =
      chromium.Command(pages.Origin() + "/page.html", pages.BrowserFlags());
  const std::string program = args.front();
  args.erase(args.begin());
  std::thread browser([&] {
    base::Result<base::Ran> ran =
        base::RunProgram(ctx, program, args, {.limit = 90s, .with_errors = true});
    said = ran.Ok() ? ran->output : ran.Err().Text();
  });
  const std::optional<std::string> seen = result->Wait(90s);
  ctx.Cancel();
  browser.join();
  EXPECT_TRUE(seen) << "the page posted nothing; the browser said: " << said;
  return seen ? json::parse(*seen) : json::value();
}

// Whether `signature` (Base64) signs `text` with the Ed25519 public key.
bool Signed(const base::Bytes& public_key, const std::string& text, std::string_view signature) {
  base::Result<base::Bytes> sig = base::Base64Decode(signature, base::Base64::kStd);
  return sig.Ok() && quarnel::testing::Ed25519Signs(public_key, text, *sig);
}

class PagesBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    hub::Hub::Options options;
    options.bridge_id = "b-1";
    options.log = base::Logger::Discard();
    auto started = hub::Hub::Start(std::move(options));
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    hub_ = std::move(*started);

    // The pages come from other loopback addresses than the bridge's, so that their origins
    // are neither the bridge's own nor each other's.
    listed_ = std::make_unique<PageServer>("127.0.0.2:0", Publishing(hub_));
    unlisted_ = std::make_unique<PageServer>("127.0.0.3:0", Publishing(hub_));

    const base::Bytes seed(32, 7);
    lan::Config config;
    config.bridge_id = "b-1";
    config.version = "1.0.0";
    config.private_key = seed;
    config.private_key.resize(64);
    {
      crypto::KeyPtr key(
          EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
      std::size_t length = 32;
      ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), config.private_key.data() + 32, &length), 1);
    }
    public_key_.assign(config.private_key.begin() + 32, config.private_key.end());
    config.hub = PagesHub(hub_);
    config.log = base::Logger::Discard();
    api_ = lan::API::New(std::move(config));
    allow({listed_->Origin()});

    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.Ok()) << listener.Err().Text();
    bridge_ = "http://127.0.0.1:" + std::to_string(listener->Port());
    auto served = lan::Serve(
        lan::NewGate(64, 64)->Listener(std::move(*listener)),
        [this, guarded = api_->Guard(api_->HandlerWith(
                   [](http::Request&) { return http::Response{}; }))](http::Request& req) {
          if (req.Method() == "OPTIONS" && req.Target() == "/lan/v1/realtime-token") ++preflights_;
          return guarded(req);
        },
        base::Logger::Discard());
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    served_ = std::move(*served);

    grant_ = token::Sign(kLanKey, [](base::JsonWriter& w) {
      w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("b-1");
      w.Key("sub").String("maria");
      w.Key("channels").BeginArray().String("shop").EndArray();
      w.Key("exp").Int(4102444800).EndObject();
    });
  }
  void TearDown() override {
    // The hub says goodbye to the pages before their connections are cut.
    if (hub_) hub_->Close();
    served_.Close();
    // Nothing of the browsers' is left, although Browse ends each by SIGKILL.
    EXPECT_THAT(tmpdir_.Left(), ::testing::IsEmpty());
  }

  // The origins the bridge lists, as the shop's server gives them.
  void allow(const std::vector<std::string>& origins) {
    api_->SetAccess(
        base::Base64Encode(std::string(kLanKey.begin(), kLanKey.end()), base::Base64::kStd),
        origins);
  }

  std::string page(const char* text) const {
    return Replace(Replace(text, "BRIDGE", bridge_), "GRANT", grant_);
  }

  // The example page's bridge-settings.json for this bridge at `bridge`.
  std::string exampleSettings(const std::string& bridge, bool sealed) const {
    base::JsonWriter w;
    w.BeginObject().Key("bridge").String(bridge).Key("bridgeId").String("b-1");
    w.Key("pairingKey")
        .String(base::Base64Encode(std::string(public_key_.begin(), public_key_.end()),
                                   base::Base64::kStd));
    w.Key("grant").String(grant_).Key("sealed").Bool(sealed).EndObject();
    return w.Take();
  }

  // First, so that it names the temporary folder before any other member makes its own.
  quarnel::testing::OwnTmpdir tmpdir_;
  std::shared_ptr<hub::Hub> hub_;
  std::unique_ptr<PageServer> listed_;
  std::unique_ptr<PageServer> unlisted_;
  base::Bytes public_key_;
  std::unique_ptr<lan::API> api_;
  lan::Server served_;
  std::string bridge_;
  std::string grant_;
  // The browser's questions before it sends the token call across origins.
  std::atomic<int> preflights_{0};
};

TEST_F(PagesBrowserTest, AListedPageGreetsTakesATokenAndReceivesPrinterEventsOnEachTransport) {
  listed_->SetPage(page(kListedPage));
  const json::value out = Browse(*listed_);
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out.as_object().if_contains("error"), nullptr) << out.at("error").as_string();

  const json::value& hello = out.at("hello");
  ASSERT_EQ(hello.at("status").as_int64(), 200) << json::serialize(hello);
  const json::object& said = hello.at("body").as_object();
  EXPECT_EQ(said.at("bridgeId").as_string(), "b-1");
  EXPECT_EQ(said.at("nonce").as_string(), hello.at("nonce").as_string());
  const std::string text =
      std::string(lan::kHelloLabel) + "\nb-1\n" + std::string(said.at("nonce").as_string()) + "\n" +
      std::string(said.at("at").as_string()) + "\n" + std::string(said.at("host").as_string());
  EXPECT_TRUE(Signed(public_key_, text, said.at("signature").as_string()));

  const json::value& token = out.at("token");
  ASSERT_EQ(token.at("status").as_int64(), 200) << json::serialize(token);
  EXPECT_EQ(token.at("body").at("transport").as_string(), lan::kHubTransport);
  EXPECT_EQ(preflights_.load(), 1);

  for (const char* transport : {"websocket", "sse"}) {
    SCOPED_TRACE(transport);
    const json::value& event = out.at(transport);
    EXPECT_EQ(event.at("type").as_string(), "printer.status");
    EXPECT_EQ(event.at("data").at("printerId").as_string(), std::string("p-") + transport);
    EXPECT_EQ(event.at("data").at("reach").as_string(), "reachable");
  }
}

TEST_F(PagesBrowserTest, APageOnAnUnlistedOriginIsRefused) {
  // A port of a bridge that is not running, for the browser's words in that case.
  std::string stopped;
  {
    auto closed = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(closed.Ok()) << closed.Err().Text();
    stopped = "http://127.0.0.1:" + std::to_string(closed->Port());
  }
  unlisted_->SetPage(Replace(page(kUnlistedPage), "STOPPED", stopped));
  const json::value out = Browse(*unlisted_);
  ASSERT_TRUE(out.is_object());
  // The page is told no more than a stopped bridge would tell it.
  EXPECT_EQ(out.at("token").as_string(), "refused: Failed to fetch");
  EXPECT_EQ(out.at("status").as_string(), "refused: Failed to fetch");
  EXPECT_EQ(out.at("websocket").as_string(), "refused");
  EXPECT_EQ(out.at("probe").as_string(), "opaque");
  EXPECT_EQ(out.at("probeStopped").as_string(), "refused: Failed to fetch");
  EXPECT_EQ(hub_->Clients(), 0);
}

TEST_F(PagesBrowserTest, AHubStartedAgainAfterAStopMakesOneConnectionAndTheLastStopEndsIt) {
  listed_->SetPage(page(kStartedAgainPage));
  const json::value out = Browse(*listed_);
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out.as_object().if_contains("error"), nullptr) << out.at("error").as_string();
  struct Case {
    const char* name;
    const char* states;
    int tokens;  // getToken's calls: a run stopped in onState asks for none, nor one after a drop
  };
  for (const Case& c : {
           Case{"started again while the token is fetched",
                R"(["connecting","disconnected 0","connecting","connected","disconnected 0"])", 2},
           Case{"stopped and started from onState",
                R"(["connecting","disconnected 0","connecting","connected","disconnected 0"])", 1},
           Case{"stopped and started from onState after a drop",
                R"(["connecting","connected","disconnected 3000","disconnected 0","connecting",)"
                R"("connected","disconnected 0"])",
                1},
       }) {
    SCOPED_TRACE(c.name);
    const json::value* seen = out.as_object().if_contains(c.name);
    ASSERT_NE(seen, nullptr) << json::serialize(out);
    EXPECT_EQ(json::serialize(seen->at("states")), c.states);
    EXPECT_EQ(seen->at("resets").as_int64(), 1);
    EXPECT_EQ(seen->at("events").as_int64(), 1);
    EXPECT_EQ(seen->at("tokens").as_int64(), c.tokens);
    // Asked while the page was still open, after its last stop.
    EXPECT_EQ(seen->at("left").as_int64(), 0);
  }
}

// The live events' example of docs/pages-api.md (section 10) as a page copies it, between a
// script that keeps what it writes to the console and one that plays it: its `call` meets a
// grant that has ended and asks the page's server for a fresh one. Where it gets one, its hub
// connects, reads the status and shows a printer's event, also given the bridge's address with
// a trailing "/"; where it gets none (a static server's 404 page), the hub's report still says
// that the grant has ended. SNIPPET is the guide's code.
constexpr char kGuidePage[] = R"(<!doctype html><meta charset="utf-8">
<script src="/hub.js"></script>
<script>
const said = [];
for (const name of ["log", "table", "error"]) {
  const was = console[name];
  console[name] = (...args) => { said.push(name + " " + JSON.stringify(args)); was(...args); };
}
const base = "BRIDGE";
let grant = "ENDED";
</script>
<script>
SNIPPET
</script>
<script>
const until = (what, holds) => new Promise((resolve, reject) => {
  const began = Date.now();
  const look = () => {
    if (holds()) return resolve();
    if (Date.now() - began > 20000) return reject(new Error("no " + what));
    setTimeout(look, 100);
  };
  look();
});
// The hub's first report of its try: ["live events:", state, detail].
const reported = () => said.filter((s) => /^log \["live events:","(dis)?connected"/.test(s))
  .map((s) => JSON.parse(s.slice(4)))[0];
(async () => {
  const out = {};
  try {
    await until("the hub's report", reported);
    out.first = reported();
    if (out.first[1] === "connected") {
      await until("the status read", () => said.some((s) => s.startsWith("table ")) && !reading);
      await fetch("/publish", { method: "POST", body: "p-guide" });
      await until("the printer's event", () => printers.has("p-guide"));
      out.printers = [...printers.values()];
    }
    out.renewed = grant === "GRANT";
    hub.stop();
  } catch (e) {
    out.error = String(e);
  }
  out.said = said;
  await fetch("/result", { method: "POST", body: JSON.stringify(out) });
})();
</script>)";

// The guide's code block that follows `heading`.
std::string GuideSnippet(const std::string& heading) {
  const std::string guide = quarnel::testing::ReadFile(QUARNEL_CLIENTS_DIR "/../docs/pages-api.md");
  const std::size_t section = guide.find("\n" + heading + "\n");
  const std::size_t begin = guide.find("```js\n", section);
  const std::size_t end = guide.find("\n```\n", begin);
  EXPECT_NE(section, std::string::npos) << heading;
  if (section == std::string::npos || begin == std::string::npos || end == std::string::npos) {
    return "";
  }
  return guide.substr(begin + 6, end - begin - 6);
}

TEST_F(PagesBrowserTest, TheGuidesLiveEventsExampleRunsAsItIs) {
  const std::string snippet = GuideSnippet("## 10. Live events");
  ASSERT_FALSE(snippet.empty());
  const std::string ended = token::Sign(kLanKey, [](base::JsonWriter& w) {
    w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("b-1");
    w.Key("sub").String("maria").Key("channels").BeginArray().String("shop").EndArray();
    w.Key("exp").Int(1000).EndObject();
  });
  const std::string renewing = R"({"grant":")" + grant_ + R"("})";
  // What the page's server answers at /lan-grant: a fresh grant, or, as a static server that has
  // no such route, its 404 page; and the bridge's address as it gives it, also with a trailing
  // "/" as copied from a browser's address bar.
  struct Case {
    const char* name;
    int status;
    const char* type;
    std::string body;
    std::string base;
    const char* first;  // the hub's first report
  };
  for (const Case& c : {
           Case{"the shop's server", 200, "application/json", renewing, bridge_, "connected"},
           Case{"the shop's server, with a trailing slash", 200, "application/json", renewing,
                bridge_ + "/", "connected"},
           Case{"a static server", 404, "text/html",
                "<!DOCTYPE HTML>\n<html><head><title>Error response</title></head></html>\n",
                bridge_, "disconnected"},
       }) {
    SCOPED_TRACE(c.name);
    std::atomic<int> asked{0};
    PageServer copied("127.0.0.5:0", [&](http::Request& req) -> std::optional<http::Response> {
      if (req.Target() == "/lan-grant") {
        ++asked;
        return http::Response::With(c.status, c.type, c.body);
      }
      return Publishing(hub_)(req);
    });
    allow({listed_->Origin(), copied.Origin()});
    // The snippet goes in last, so that its own text stays as the guide has it.
    copied.SetPage(Replace(Replace(Replace(Replace(kGuidePage, "BRIDGE", c.base), "ENDED", ended),
                                   "\"GRANT\"", "\"" + grant_ + "\""),
                           "SNIPPET", snippet));
    const json::value out = Browse(copied);
    ASSERT_TRUE(out.is_object());
    ASSERT_EQ(out.as_object().if_contains("error"), nullptr)
        << out.at("error").as_string() << "\nthe console said:\n"
        << json::serialize(out.at("said"));
    ASSERT_EQ(out.at("first").at(1).as_string(), c.first) << json::serialize(out.at("said"));
    EXPECT_GE(asked.load(), 1);
    if (c.status == 200) {
      EXPECT_EQ(json::serialize(out.at("printers")),
                R"([{"id":"p-guide","reach":"reachable","paper":"ok","cover":"closed"}])");
      EXPECT_TRUE(out.at("renewed").as_bool());
      EXPECT_EQ(asked.load(), 1);
      continue;
    }
    // The bridge's refusal, as the hub hands it to onState, and not the server's page's words.
    const json::value& detail = out.at("first").at(2);
    json::object refusal;
    for (const char* key : {"code", "status", "error"}) {
      const json::value* given = detail.as_object().if_contains(key);
      refusal[key] = given != nullptr ? *given : json::value(nullptr);
    }
    EXPECT_EQ(json::serialize(refusal), R"({"code":3500,"status":401,"error":"grant_expired"})")
        << json::serialize(detail);
    EXPECT_FALSE(out.at("renewed").as_bool());
  }
}

// The example page (clients/examples/shop-page.html) in a frame of a driver page, and the
// driver's means to look at it and press its buttons. The page reads the status again every
// second rather than every minute, so that its link line follows the bridge within a test.
constexpr char kExampleFrame[] = R"(<!doctype html><meta charset="utf-8">
<iframe id="page" src="/examples/shop-page.html?statusSeconds=1" width="800" height="900"></iframe>
<script>
const frame = document.getElementById("page");
const el = (id) => frame.contentDocument && frame.contentDocument.getElementById(id);
const text = (id) => (el(id) ? el(id).textContent : "");
const until = (what, holds) => new Promise((resolve, reject) => {
  const began = Date.now();
  const look = () => {
    if (holds()) return resolve();
    if (Date.now() - began > 45000) return reject(new Error("no " + what));
    setTimeout(look, 100);
  };
  look();
});
const press = async (button, output) => {
  el(button).click();
  await until(output, () => ["done", "failed"].includes(el(output).dataset.state));
  return { state: el(output).dataset.state, text: text(output) };
};
const verified = async () => {
  await until("greeting", () => el("greeting") && el("greeting").dataset.state !== "working");
  return { state: el("greeting").dataset.state, text: text("greeting") };
};
// Plays `steps` on the page and posts what they put in `out`, and what the page showed when a
// step failed.
const play = async (steps) => {
  const out = {};
  try {
    await steps(out);
  } catch (e) {
    out.error = String(e);
    out.shown = frame.contentDocument ? frame.contentDocument.body.innerText : "";
  } finally {
    await fetch("/result", { method: "POST", body: JSON.stringify(out) });
  }
};
// Each text the page shows for its hub connection from now on.
const hubShown = () => {
  const seen = [];
  new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) seen.push(n.textContent);
  }).observe(el("hub"), { childList: true });
  return seen;
};
</script>)";

// The example page played as a member of staff would: it waits for the checked greeting and
// the printers, asks the test to add a printer on the shop's server (which the page must see
// arrive through the hub), then takes a number and prints the order's ticket. Then the test
// switches the bridge off under the open page, until the page's link line says the bridge does
// not answer and the hub has tried and found no bridge, and on again: the page must find the
// bridge again on its own, show the link once more, take the same number again and record the
// order. Then a second order on the same page, at another table and on the other printer: it
// must get a number, a ticket and a record of its own. It posts what the page showed.
constexpr char kExampleSteps[] = R"(<script>
play(async (out) => {
  out.greeting = await verified();
  if (out.greeting.state !== "verified") return;
  await until("hub connection", () => text("hub") === "connected");
  await until("printer bar", () => text("printer-bar").includes("reachable"));
  out.link = text("link");
  out.before = text("printers");
  await fetch("/add-printer", { method: "POST" });
  await until("printer kitchen from the hub", () => text("printer-kitchen").includes("reachable"));
  out.kitchen = text("printer-kitchen");
  out.number = await press("take-number", "number");
  el("printer").value = "bar";
  out.ticket = await press("print", "ticket");
  const hub = hubShown();
  await fetch("/switch-off", { method: "POST" });
  // A read that falls into the stop is told that the bridge stops; the ones after find none.
  await until("the link line to say the bridge is away",
              () => el("link").dataset.state === "failed" && text("link").includes("not answer"));
  const off = text("link");
  await until("the hub's try while no bridge answers",
              () => hub.some((shown) => shown.includes("no answer since")));
  await fetch("/switch-on", { method: "POST" });
  await until("the hub back after the restart", () => hub.includes("connected"));
  await until("the link line read again", () => text("link") === "connected");
  out.restart = { hub, off, link: { state: el("link").dataset.state, text: text("link") },
                  number: await press("take-number", "number") };
  out.recorded = await press("record", "recorded");
  await until("printer kitchen after the restart",
              () => text("printer-kitchen").includes("reachable"));
  el("table").value = "7";
  el("item").value = "1 x Tea";
  const number = await press("take-number", "number");
  // What the page still showed of the first order's ticket and record.
  out.second = { number, left: [text("ticket"), text("recorded")] };
  el("printer").value = "kitchen";
  out.second.ticket = await press("print", "ticket");
  out.second.recorded = await press("record", "recorded");
  out.events = [...frame.contentDocument.querySelectorAll("#events li")].map((li) => li.textContent);
});
</script>)";

// The example page with a grant that has ended: its hub must say why it does not connect, and
// connect once the shop's server hands out a fresh grant.
constexpr char kEndedGrantSteps[] = R"(<script>
play(async (out) => {
  out.greeting = await verified();
  await until("the hub's refusal", () => text("hub").includes("grant_expired"));
  out.refused = text("hub");
  await fetch("/fresh-grant", { method: "POST" });
  await until("the hub with a fresh grant", () => text("hub") === "connected");
});
</script>)";

// The example page opened while the bridge is switched off: it says the bridge does not answer,
// with its order's buttons off; then the test switches the bridge on, and the page must greet it
// on its own, turn its buttons on and take a number.
constexpr char kOpenedWhileOffSteps[] = R"(<script>
play(async (out) => {
  await until("the greeting to fail", () => el("greeting") && el("greeting").dataset.state === "failed");
  out.away = text("greeting");
  out.buttons = ["take-number", "print", "record"].map((id) => el(id).disabled);
  await fetch("/switch-on", { method: "POST" });
  await until("the greeting once the bridge is back", () => el("greeting").dataset.state === "verified");
  await until("the order's buttons", () => !el("take-number").disabled);
  out.number = await press("take-number", "number");
});
</script>)";

// The example page as far as its greeting, and whether its order's buttons are still off.
constexpr char kGreetingSteps[] = R"(<script>
play(async (out) => {
  out.greeting = await verified();
  out.buttons = ["take-number", "print", "record"].map((id) => el(id).disabled);
});
</script>)";

// The example page served by plain HTTP under a name that is not localhost, as from the shop's
// server on its network, is no secure context and has no WebCrypto. It says so, rather than
// taking what fails for a bridge that is away or refuses it: its origin is listed, and the
// bridge answers.
TEST_F(PagesBrowserTest, TheExamplePageSaysSoWhenItIsNotASecureContext) {
  const std::string settings = exampleSettings(bridge_, false);
  PageServer insecure(
      "127.0.0.4:0",
      [&settings](http::Request& req) -> std::optional<http::Response> {
        if (req.Target() != "/examples/bridge-settings.json") return std::nullopt;
        return http::Response::With(200, "application/json", settings);
      },
      "till.test");
  allow({listed_->Origin(), insecure.Origin()});
  insecure.SetPage(std::string(kExampleFrame) + kGreetingSteps);

  const json::value out = Browse(insecure);
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out.as_object().if_contains("error"), nullptr)
      << out.at("error").as_string() << "\nthe page showed:\n"
      << out.at("shown").as_string();
  EXPECT_EQ(out.at("greeting").at("state").as_string(), "failed");
  EXPECT_EQ(out.at("greeting").at("text").as_string(),
            "this page (" + insecure.Origin() + ") is not a secure context, so the browser gives " +
                "it no WebCrypto to check the bridge with: serve it over https:// (plain " +
                "http:// counts only for localhost and loopback addresses such as 127.0.0.1)");
  EXPECT_EQ(json::serialize(out.at("buttons")), "[true,true,true]");
}

// The example page as far as its hub's connection, whose token it takes with its own calls.
constexpr char kConnectedSteps[] = R"(<script>
play(async (out) => {
  out.greeting = await verified();
  if (out.greeting.state !== "verified") return;
  await until("the hub's connection", () => text("hub") === "connected");
});
</script>)";

// The bridge's address with a trailing "/", as copied from a browser's address bar, is the same
// bridge to the example page and to the clients it hands it to: the page greets the bridge and
// its hub connects, with the page's calls in the clear and sealed.
TEST_F(PagesBrowserTest, TheExamplePageTakesABridgeAddressWithATrailingSlash) {
  std::mutex settings_mu;
  std::string settings;
  PageServer served("127.0.0.6:0", [&](http::Request& req) -> std::optional<http::Response> {
    if (req.Target() != "/examples/bridge-settings.json") return std::nullopt;
    std::lock_guard lock(settings_mu);
    return http::Response::With(200, "application/json", settings);
  });
  allow({listed_->Origin(), served.Origin()});
  served.SetPage(std::string(kExampleFrame) + kConnectedSteps);
  for (const bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "sealed" : "in the clear");
    {
      std::lock_guard lock(settings_mu);
      settings = exampleSettings(bridge_ + "/", sealed);
    }
    const json::value out = Browse(served);
    ASSERT_TRUE(out.is_object());
    ASSERT_EQ(out.as_object().if_contains("error"), nullptr)
        << out.at("error").as_string() << "\nthe page showed:\n"
        << out.at("shown").as_string();
    EXPECT_EQ(out.at("greeting").at("state").as_string(), "verified")
        << out.at("greeting").at("text").as_string();
  }
}

// The pages' side of `pages` with its two ports kept where its first start opened them, so that
// a page open across a restart of the bridge's core finds the bridge again.
pages::PagesPlatform KeepingPorts(pages::PagesPlatform pages) {
  const auto keep = [](std::function<pages::Opened()> first) {
    // Only the core's starts call it, one at a time.
    return [first = std::move(first), port = std::make_shared<int>(0)] {
      if (*port == 0) {
        pages::Opened opened = first();
        if (opened.listener) *port = opened.listener->Port();
        return opened;
      }
      pages::Opened again;
      auto listener = http::Listener::Listen("127.0.0.1:" + std::to_string(*port));
      if (listener.Ok()) {
        again.listener = std::move(listener).Value();
      } else {
        again.reason = listener.Err().Text();
      }
      return again;
    };
  };
  pages.listen_plain = keep(std::move(pages.listen_plain));
  pages.listen_secure = keep(std::move(pages.listen_secure));
  return pages;
}

// What the page showed when the bridge at `bridge` was switched off and on under it: its link
// line said the bridge does not answer, and showed the link again once it was back; its hub
// was shut down as by a stop, found no bridge to take a token from meanwhile and went on
// saying why the bridge went (not that it does not answer), took a new token and came back
// without a refusal; and the number was taken again, through a sealed session the restart
// ended too where the page seals its calls.
void ExpectBackAfterTheRestart(const json::value& out, const std::string& bridge,
                               const std::string& number) {
  const json::value* restart = out.as_object().if_contains("restart");
  ASSERT_NE(restart, nullptr) << json::serialize(out);
  EXPECT_EQ(restart->at("off").as_string(),
            "the bridge at " + bridge + " does not answer: is it running, and is this device on " +
                "the shop's network? (Failed to fetch)");
  EXPECT_EQ(json::serialize(restart->at("link")), R"({"state":"read","text":"connected"})");
  std::vector<std::string> hub;
  for (const json::value& shown : restart->at("hub").as_array()) hub.emplace_back(shown.as_string());
  const std::string seen = json::serialize(restart->at("hub"));
  const auto stopping =
      std::find(hub.begin(), hub.end(), "disconnected (3001 shutdown: the bridge is stopping)");
  ASSERT_NE(stopping, hub.end()) << seen;
  EXPECT_NE(std::find(stopping, hub.end(),
                      "disconnected (3001 shutdown: the bridge is stopping; no answer since)"),
            hub.end())
      << seen;
  EXPECT_TRUE(std::none_of(hub.begin(), hub.end(), [](const std::string& shown) {
    return shown.find("3503") != std::string::npos ||
           shown.find("does not answer") != std::string::npos ||
           shown.find("invalid token") != std::string::npos ||
           shown.find("(3500 ") != std::string::npos;
  })) << seen;
  EXPECT_EQ(json::serialize(restart->at("number")),
            R"({"state":"done","text":")" + number + R"("})");
}

// The two orders the example page took on one open page: each with a number of its own, its
// ticket printed and its record taken; the second began with nothing shown of the first's ticket
// or record.
void ExpectTwoOrders(const json::value& out, const std::string& first, const std::string& second) {
  const auto done = [](const std::string& text) {
    return R"({"state":"done","text":")" + text + R"("})";
  };
  EXPECT_EQ(json::serialize(out.at("number")), done(first));
  EXPECT_EQ(json::serialize(out.at("ticket")), done("printed"));
  EXPECT_EQ(json::serialize(out.at("recorded")), done("waiting"));
  const json::value* next = out.as_object().if_contains("second");
  ASSERT_NE(next, nullptr) << json::serialize(out);
  EXPECT_EQ(json::serialize(next->at("number")), done(second));
  EXPECT_EQ(json::serialize(next->at("left")), R"(["",""])");
  EXPECT_EQ(json::serialize(next->at("ticket")), done("printed"));
  EXPECT_EQ(json::serialize(next->at("recorded")), done("waiting"));
}

// Whether `printer` comes to have received a ticket that holds `text`.
bool Printed(const fakes::FakePrinter& printer, const std::string& text) {
  return quarnel::testing::Eventually(
      [&] {
        const fakes::FakePrinter::Bytes received = printer.AllReceived();
        return std::string(received.begin(), received.end()).find(text) != std::string::npos;
      },
      5s);
}

// The server's sync answer: the printers at their fake addresses, the LAN secret of the key
// 'A' x 32 and the page's origin.
std::string ShopSync(const std::vector<std::pair<std::string, std::string>>& printers,
                     const std::string& origin) {
  std::string list;
  for (const auto& [id, address] : printers) {
    if (!list.empty()) list += ",";
    list += R"({"id":")" + id + R"(","transport":"tcp","address":")" + address +
            R"(","statusQuery":false})";
  }
  return R"({"bridge":{"id":"bridge-1","name":"Front desk"},"pollSeconds":5,"printers":[)" + list +
         R"(],"lan":{"secret":"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=","origins":[")" +
         origin + R"("],"grantSeconds":600}})";
}

// The status document as JSON.
json::value StatusOf(Supervisor& s) {
  base::JsonWriter w;
  WriteStatus(w, s.CurrentStatus());
  return json::parse(w.Take());
}

const json::value* Member(const json::value& v, std::initializer_list<std::string_view> path) {
  const json::value* at = &v;
  for (const std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    at = at->as_object().if_contains(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

using ExamplePageTest = testing::AppTest;

TEST_F(ExamplePageTest, TheExamplePageGreetsWatchesThePrintersAndPrintsAnOrdersTicket) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  Pair();
  const std::vector<fakes::ShopRequest> paired = shop_->Requests(fakes::ShopRoute::kPair);
  ASSERT_FALSE(paired.empty());
  const std::string pairing_key(json::parse(paired.back().body).at("publicKey").as_string());

  fakes::FakePrinter bar;
  fakes::FakePrinter kitchen;
  std::string origin;
  // What the shop's server gives the page for its member of staff, and, when the page asks the
  // test, the printer that the server's next sync adds, the bridge switched off and on again
  // (a restart of its core), and the settings with a fresh grant.
  std::mutex settings_mu;
  std::string settings;
  std::string fresh;
  const auto give = [&](std::string text) {
    std::lock_guard lock(settings_mu);
    settings = std::move(text);
  };
  Supervisor* running = nullptr;
  PageServer pages("127.0.0.2:0", [&](http::Request& req) -> std::optional<http::Response> {
    if (req.Target() == "/examples/bridge-settings.json") {
      std::lock_guard lock(settings_mu);
      return http::Response::With(200, "application/json", settings);
    }
    if (req.Method() != "POST") return std::nullopt;
    if (req.Target() == "/add-printer") {
      shop_->SetSync(ShopSync({{"bar", bar.Addr()}, {"kitchen", kitchen.Addr()}}, origin));
    } else if (req.Target() == "/switch-off") {
      EXPECT_TRUE(running->SetEnabled(ctx_, false).Ok());
    } else if (req.Target() == "/switch-on") {
      EXPECT_TRUE(running->SetEnabled(ctx_, true).Ok());
    } else if (req.Target() == "/fresh-grant") {
      std::lock_guard lock(settings_mu);
      settings = fresh;
    } else {
      return std::nullopt;
    }
    return http::Response::With(204, "text/plain", "");
  });
  origin = pages.Origin();
  pages.SetPage(std::string(kExampleFrame) + kExampleSteps);
  shop_->SetSync(ShopSync({{"bar", bar.Addr()}}, origin));
  shop_->SetNumberBlock(
      R"({"blockId":"blk-1","prefix":"A","firstNumber":1,"lastNumber":100,"nextNumber":7})");

  auto started = Supervisor::StartWith(ctx_, DataDir(), "", Log(), {}, KeepingPorts(Pages()));
  ASSERT_TRUE(started.Ok()) << started.Err().Text();
  Supervisor& s = **started;
  running = &s;
  json::value status;
  ASSERT_TRUE(quarnel::testing::Eventually(
      [&] {
        status = StatusOf(s);
        const json::value* ready = Member(status, {"lan", "ready"});
        const json::value* reach = Member(status, {"printers", "bar", "reach"});
        return ready != nullptr && ready->is_bool() && ready->as_bool() && reach != nullptr &&
               *reach == "reachable";
      },
      60s))
      << json::serialize(status);
  const std::string listening(Member(status, {"lan", "listening"})->as_string());
  const std::string bridge = "http://127.0.0.1:" + listening.substr(listening.rfind(':') + 1);

  const std::string grant = token::Sign(base::Bytes(32, 'A'), [](base::JsonWriter& w) {
    w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("bridge-1");
    w.Key("sub").String("maria").Key("channels").BeginArray().String("shop").EndArray();
    w.Key("exp").Int(4102444800).Key("write").Bool(true).EndObject();
  });
  base::JsonWriter given;
  given.BeginObject().Key("bridge").String(bridge).Key("bridgeId").String("bridge-1");
  given.Key("pairingKey").String(pairing_key).Key("grant").String(grant).EndObject();
  const std::string plain = given.Take();
  give(plain);

  const json::value out = Browse(pages);
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out.as_object().if_contains("error"), nullptr)
      << out.at("error").as_string() << "\nthe page showed:\n" << out.at("shown").as_string();

  const json::value& greeting = out.at("greeting");
  ASSERT_EQ(std::string(greeting.at("state").as_string()), "verified")
      << greeting.at("text").as_string();
  EXPECT_NE(greeting.at("text").as_string().find("bridge-1"), json::string::npos);
  EXPECT_EQ(out.at("link").as_string(), "connected");
  // The kitchen printer was not there when the page read the status; it came as an event.
  EXPECT_EQ(out.at("before").as_string().find("kitchen"), json::string::npos);
  EXPECT_EQ(out.at("kitchen").as_string(), "kitchen: reachable, paper unknown, cover unknown");

  ExpectTwoOrders(out, "A-0007", "A-0008");
  EXPECT_TRUE(Printed(bar, "Order A-0007\nTable 4\n2 x Espresso\n"));
  EXPECT_TRUE(Printed(kitchen, "Order A-0008\nTable 7\n1 x Tea\n"));

  std::vector<std::string> events;
  for (const json::value& e : out.at("events").as_array()) events.emplace_back(e.as_string());
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with("printer.status {\"printerId\":\"kitchen\"");
  })) << json::serialize(out.at("events"));
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with("intent.recorded {\"ids\":[\"order-");
  })) << json::serialize(out.at("events"));
  ExpectBackAfterTheRestart(out, bridge, "A-0007");

  // The same page with every call sealed, as on plain HTTP from another device, does the same.
  base::JsonWriter sealed;
  sealed.BeginObject().Key("bridge").String(bridge).Key("bridgeId").String("bridge-1");
  sealed.Key("pairingKey").String(pairing_key).Key("grant").String(grant);
  sealed.Key("sealed").Bool(true).EndObject();
  give(sealed.Take());
  const json::value through = Browse(pages);
  ASSERT_TRUE(through.is_object());
  ASSERT_EQ(through.as_object().if_contains("error"), nullptr)
      << through.at("error").as_string() << "\nthe page showed:\n"
      << through.at("shown").as_string();
  ExpectTwoOrders(through, "A-0009", "A-0010");
  EXPECT_TRUE(Printed(bar, "Order A-0009\nTable 4\n2 x Espresso\n"));
  EXPECT_TRUE(Printed(kitchen, "Order A-0010\nTable 7\n1 x Tea\n"));
  ExpectBackAfterTheRestart(through, bridge, "A-0009");

  // The same page from an origin the server does not list learns that much, and no more.
  PageServer unlisted("127.0.0.3:0", [&](http::Request& req) -> std::optional<http::Response> {
    if (req.Target() != "/examples/bridge-settings.json") return std::nullopt;
    std::lock_guard lock(settings_mu);
    return http::Response::With(200, "application/json", settings);
  });
  unlisted.SetPage(std::string(kExampleFrame) + kExampleSteps);
  const json::value refused = Browse(unlisted);
  ASSERT_TRUE(refused.is_object());
  EXPECT_EQ(refused.at("greeting").at("state").as_string(), "failed");
  EXPECT_EQ(refused.at("greeting").at("text").as_string(),
            "the bridge at " + bridge + " answers, but not to this page: the shop's server does " +
                "not list its origin " + unlisted.Origin() + " for the bridges (Failed to fetch)");

  // With a grant that has ended the hub says why it does not connect; it connects once the shop's
  // server hands out a fresh grant, which the page takes when the bridge refuses the old one.
  const std::string ended = token::Sign(base::Bytes(32, 'A'), [](base::JsonWriter& w) {
    w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("bridge-1");
    w.Key("sub").String("maria").Key("channels").BeginArray().String("shop").EndArray();
    w.Key("exp").Int(1000).Key("write").Bool(true).EndObject();
  });
  base::JsonWriter expired;
  expired.BeginObject().Key("bridge").String(bridge).Key("bridgeId").String("bridge-1");
  expired.Key("pairingKey").String(pairing_key).Key("grant").String(ended).EndObject();
  {
    std::lock_guard lock(settings_mu);
    fresh = plain;
  }
  give(expired.Take());
  pages.SetPage(std::string(kExampleFrame) + kEndedGrantSteps);
  const json::value renewed = Browse(pages);
  ASSERT_TRUE(renewed.is_object());
  ASSERT_EQ(renewed.as_object().if_contains("error"), nullptr)
      << renewed.at("error").as_string() << "\nthe page showed:\n"
      << renewed.at("shown").as_string();
  EXPECT_EQ(renewed.at("greeting").at("state").as_string(), "verified");
  EXPECT_EQ(renewed.at("refused").as_string(),
            "disconnected: the bridge gives no hub token (401 grant_expired)");

  // Opened while the bridge is switched off, the page greets it once it is back.
  give(plain);
  ASSERT_TRUE(s.SetEnabled(ctx_, false).Ok());
  pages.SetPage(std::string(kExampleFrame) + kOpenedWhileOffSteps);
  const json::value woken = Browse(pages);
  ASSERT_TRUE(woken.is_object());
  ASSERT_EQ(woken.as_object().if_contains("error"), nullptr)
      << woken.at("error").as_string() << "\nthe page showed:\n"
      << woken.at("shown").as_string();
  EXPECT_EQ(woken.at("away").as_string(),
            "the bridge at " + bridge + " does not answer: is it running, and is this device on " +
                "the shop's network? (Failed to fetch)");
  EXPECT_EQ(json::serialize(woken.at("buttons")), "[true,true,true]");
  EXPECT_EQ(woken.at("number").at("state").as_string(), "done")
      << json::serialize(woken.at("number"));

  // On the encrypted port whose root this browser does not trust, the page cannot tell the
  // refused certificate from a bridge that is away, and names both.
  ASSERT_TRUE(quarnel::testing::Eventually(
      [&] {
        status = StatusOf(s);
        const json::value* https = Member(status, {"lan", "listeningHttps"});
        return https != nullptr && https->is_string() && !https->as_string().empty();
      },
      30s))
      << json::serialize(status);
  const std::string listening_https(Member(status, {"lan", "listeningHttps"})->as_string());
  const std::string encrypted =
      "https://127.0.0.1:" + listening_https.substr(listening_https.rfind(':') + 1);
  base::JsonWriter untrusted;
  untrusted.BeginObject().Key("bridge").String(encrypted).Key("bridgeId").String("bridge-1");
  untrusted.Key("pairingKey").String(pairing_key).Key("grant").String(grant).EndObject();
  give(untrusted.Take());
  pages.SetPage(std::string(kExampleFrame) + kGreetingSteps);
  const json::value distrusted = Browse(pages);
  ASSERT_TRUE(distrusted.is_object());
  EXPECT_EQ(distrusted.at("greeting").at("state").as_string(), "failed");
  EXPECT_EQ(distrusted.at("greeting").at("text").as_string(),
            "the bridge at " + encrypted + " does not answer: is it running, and is this device " +
                "on the shop's network? Or this device does not trust the bridge's root " +
                "certificate (opening " + encrypted + " in a tab shows a certificate error then) " +
                "(Failed to fetch)");
  EXPECT_EQ(json::serialize(distrusted.at("buttons")), "[true,true,true]");

  // The shop's server is there, so the orders recorded on the bridge reach it, with their
  // numbers. Each ticket printed before its order was recorded, so each intent names the
  // printer of its own ticket.
  struct Order {
    const char* number;
    const char* printer;
  };
  for (const Order& order : {Order{"A-0007", "bar"}, Order{"A-0008", "kitchen"}}) {
    SCOPED_TRACE(order.number);
    EXPECT_TRUE(quarnel::testing::Eventually(
        [&] {
          for (const fakes::ShopRequest& sent : shop_->Requests(fakes::ShopRoute::kIntents)) {
            const json::value body = json::parse(sent.body);
            for (const json::value& intent : Member(body, {"intents"})->as_array()) {
              const json::value* numbered = Member(intent, {"payload", "number"});
              if (numbered == nullptr || *numbered != order.number) continue;
              const json::value* printed = Member(intent, {"offlinePrinted"});
              return printed != nullptr &&
                     json::serialize(*printed) == std::string("[\"") + order.printer + "\"]";
            }
          }
          return false;
        },
        20s));
  }
  EXPECT_TRUE(s.Close().Ok());
}

}  // namespace
}  // namespace quarnel::app
