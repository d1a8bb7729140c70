// The shop's pages against the bridge in a real browser: the pages' API with the local hub
// behind it, served by the pages' listeners on loopback. Headless Chromium loads a page from a
// small loopback server of the test and, with clients/hub.js, greets the bridge, takes a hub
// token and receives a printer's event over WebSocket and over server-sent events. A page from
// an origin the bridge does not list is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/pages_hub.h"
#include "base/base64.h"
#include "base/run_program.h"
#include "hub/hub.h"
#include "lan/api.h"
#include "lan/listeners.h"
#include "support/ed25519.h"
#include "support/posted_text.h"
#include "support/temp_dir.h"
#include "token/token.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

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
  catch (e) { return "refused"; }
};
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
  };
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

// A page's own loopback server: the page, the reference client, "/publish" (a printer's
// event through the hub) and "/result".
class PageServer {
 public:
  PageServer(const std::string& address, std::shared_ptr<const hub::Hub> hub)
      : hub_(std::move(hub)), script_(quarnel::testing::ReadFile(QUARNEL_CLIENTS_DIR "/hub.js")) {
    auto listener = http::Listener::Listen(address);
    EXPECT_TRUE(listener.Ok()) << listener.Err().Text();
    origin_ =
        "http://" + address.substr(0, address.rfind(':')) + ":" + std::to_string(listener->Port());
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
  quarnel::testing::PostedText& Posted() { return result_; }

 private:
  http::Response serve(http::Request& req) {
    if (req.Method() == "POST" && req.Target() == "/result") {
      result_.Put(req.ReadBody(1 << 20).Value());
      return http::Response::With(204, "text/plain", "");
    }
    if (req.Method() == "POST" && req.Target() == "/publish") {
      const std::string printer = req.ReadBody(100).Value();
      EXPECT_TRUE(hub_->PrinterStatus(printer, "reachable", "ok", "closed").Ok());
      return http::Response::With(204, "text/plain", "");
    }
    if (req.Target() == "/page.html") {
      std::lock_guard lock(mu_);
      return http::Response::With(200, "text/html", page_);
    }
    if (req.Target() == "/hub.js") return http::Response::With(200, "text/javascript", script_);
    return http::Response::With(404, "text/plain", "");
  }

  const std::shared_ptr<const hub::Hub> hub_;
  const std::string script_;
  std::string origin_;
  std::mutex mu_;
  std::string page_;
  quarnel::testing::PostedText result_;
  std::unique_ptr<http::Server> server_;
};

// What the page posted after headless Chromium opened it; the browser's own words otherwise.
json::value Browse(PageServer& pages) {
  quarnel::testing::TempDir profile("quarnel-chromium");
  const base::Context ctx = base::Context::Background().WithCancel();
  std::string said;
  std::thread browser([&] {
    base::Result<base::Ran> ran = base::RunProgram(
        ctx, "chromium",
        {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=" + profile.Path().string(), pages.Origin() + "/page.html"},
        {.limit = 90s, .with_errors = true});
    said = ran.Ok() ? ran->output : ran.Err().Text();
  });
  const std::optional<std::string> seen = pages.Posted().Wait(90s);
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
    listed_ = std::make_unique<PageServer>("127.0.0.2:0", hub_);
    unlisted_ = std::make_unique<PageServer>("127.0.0.3:0", hub_);

    const base::Bytes seed(32, 7);
    lan::Config config;
    config.bridge_id = "b-1";
    config.version = "1.0.0";
    config.private_key = seed;
    config.private_key.resize(64);
    {
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
          EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
          &EVP_PKEY_free);
      std::size_t length = 32;
      ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), config.private_key.data() + 32, &length), 1);
    }
    public_key_.assign(config.private_key.begin() + 32, config.private_key.end());
    config.hub = PagesHub(hub_);
    config.log = base::Logger::Discard();
    api_ = lan::API::New(std::move(config));
    api_->SetAccess(
        base::Base64Encode(std::string(kLanKey.begin(), kLanKey.end()), base::Base64::kStd),
        {listed_->Origin()});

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
  }

  std::string page(const char* text) const {
    return Replace(Replace(text, "BRIDGE", bridge_), "GRANT", grant_);
  }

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
  unlisted_->SetPage(page(kUnlistedPage));
  const json::value out = Browse(*unlisted_);
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out.at("token").as_string(), "refused");
  EXPECT_EQ(out.at("status").as_string(), "refused");
  EXPECT_EQ(out.at("websocket").as_string(), "refused");
  EXPECT_EQ(hub_->Clients(), 0);
}

}  // namespace
}  // namespace quarnel::app
