// The reference page client (clients/seal.js) in a real browser: headless Chromium on another
// host of the shop's network opens a sealed session with the bridge over plain HTTP and makes
// its calls through it. The page comes from a small server on that host's own loopback, so that
// it is a secure context and has WebCrypto; the bridge lists that origin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/base64.h"
#include "base/run_program.h"
#include "lan/api.h"
#include "lan/listeners.h"
#include "lan/offline.h"
#include "lan/store_roles.h"
#include "lan/testing/api.h"
#include "store/testing/store.h"
#include "support/chromium.h"
#include "support/log_lines.h"
#include "support/posted_text.h"
#include "support/temp_dir.h"
#include "support/two_hosts.h"
#include "token/token.h"

namespace quarnel::lan {
namespace {

using test::kLanKey;

using namespace std::chrono_literals;
namespace json = boost::json;


// The page: the fixed vectors, then a session and its calls; it posts what it saw to /result.
constexpr char kPage[] = R"(<!doctype html><meta charset="utf-8"><script type="module">
import {openSession, checkVectors} from "./seal.js";
const bridge = "BRIDGE", grant = "Bearer GRANT";
const out = {};
try {
  out.vectors = await checkVectors(await (await fetch("./seal_vectors.json")).json());
  const pairingKey = Uint8Array.from(atob("PAIRING"), (c) => c.charCodeAt(0));
  // Sessions that must not open, and how many requests each made of the bridge.
  const another = btoa(String.fromCharCode(...new Uint8Array(32).fill(9)));
  const refusals = {
    "no options": (fetchFn) => openSession(bridge),
    "no pairing key": (fetchFn) => openSession(bridge, {fetchFn}),
    "a null pairing key": (fetchFn) => openSession(bridge, {pairingKey: null, fetchFn}),
    "a misspelt pairing key": (fetchFn) => openSession(bridge, {pairingkey: pairingKey, fetchFn}),
    "the key alone": (fetchFn) => openSession(bridge, pairingKey),
    "another bridge's key": (fetchFn) => openSession(bridge, {pairingKey: another, fetchFn}),
  };
  out.refused = {};
  for (const [name, open] of Object.entries(refusals)) {
    let asked = 0;
    const counted = (...args) => { asked++; return fetch(...args); };
    const said = await open(counted).then(() => "opened", (e) => e.message);
    out.refused[name] = {said, asked};
  }
  const s = await openSession(bridge, {pairingKey});
  out.status = await s.call("GET", "/lan/v1/status", {authorization: grant});
  // The address as a browser's address bar writes it.
  const slashed = await openSession(bridge + "/", {pairingKey});
  out.slashed = await slashed.call("GET", "/lan/v1/status", {authorization: grant});
  out.missing = await s.call("GET", "/lan/v1/status");
  out.notSealable = await s.call("GET", "/lan/v1/seal");
  out.misspelt = await s.call("GET", "/lan/v1/print/%6B", {authorization: grant});
  const {request} = await s.sealed("GET", "/lan/v1/status", {authorization: grant});
  out.first = (await s.send(request)).status;
  out.again = await s.send(request);
  const clear = await fetch(bridge + "/lan/v1/status", {headers: {Authorization: grant}});
  out.clear = {status: clear.status, body: await clear.json()};
  out.recorded = await s.call("POST", "/lan/v1/intents", {authorization: grant, body: {intents: [
    {idempotencyKey: "o-1", kind: "order.place", payload: {table: "4 <window>"},
     deviceClock: "2026-12-15T12:00:00Z"},
    {idempotencyKey: "s-1", kind: "order.step", afterIntent: "o-1", payload: {step: 1}}]}});
  out.printed = await s.call("POST", "/lan/v1/print", {authorization: grant,
    body: {key: "t-1", printerId: "p-own", bytesBase64: btoa("\x1b@ticket\n")}});
  out.followed = await s.call("GET", "/lan/v1/print/t-1", {authorization: grant});
} catch (e) {
  out.error = String(e) + "\n" + e.stack;
}
await fetch("/result", {method: "POST", body: JSON.stringify(out)});
</script>)";

// Swaps the first occurrence of `what` and no other. When `what` is absent, find gives npos and
// std::string::replace throws std::out_of_range, so a placeholder renamed in kPage stops the test
// here instead of sending the browser a page that still holds it.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
  text.replace(text.find(what), what.size(), with);
  return text;
}

// The test's own thread sets up both servers and then waits on `result`, while a second thread
// keeps the browser running. The page script makes its calls in order and posts one JSON object.
// The checks then go through that object, and after it through the store, which shows what the
// calls left behind.
TEST(SealBrowserTest, ThePagesClientTalksToTheBridgeThroughTheSeal) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  // Host a, the staff's device, and host b, this PC, each with a public address as well.
  quarnel::testing::TwoHosts hosts("qlan", {"203.0.113.20/24"}, {"203.0.113.50/24"});
  // All sockets below are opened inside one of these two network namespaces, so nothing after this
  // can run when they could not be made.
  ASSERT_TRUE(hosts.Make()) << hosts.Failed();

  // The page's own server on host a's loopback.
  quarnel::testing::PostedText result;
  // A copy of this path goes into the page server's handler, which reads seal.js and the vectors
  // from the source tree at each request. The browser therefore runs the client as it stands
  // there.
  const std::string clients = QUARNEL_SOURCE_DIR "/clients/";
  // On Linux a socket stays in the network namespace it was created in. Only the listen call has
  // to run inside host a; the server can accept on it later from this process. Port 0 lets the
  // kernel pick a free port, which is read back for the origin.
  auto page_listener =
      quarnel::testing::Entered(hosts.InA([] { return http::Listener::Listen("127.0.0.1:0"); }));
  ASSERT_TRUE(page_listener.Ok()) << page_listener.Err().Text();
  // The browser sends its Origin header in just this form: scheme, host and port, with no slash at
  // the end. The same string goes to SetAccess and in front of /page.html, so the two cannot
  // differ.
  const std::string origin = "http://127.0.0.1:" + std::to_string(page_listener->Port());

  // The bridge on host b, on plain HTTP, over a real store with one printer of its own.
  quarnel::testing::TempDir dir("quarnel-seal-store");
  // Kept apart from `ctx` further down, which is cancelled to stop the browser before the store is
  // read. Lookups made with that one would run on a cancelled context.
  const base::Context store_ctx = base::Context::Background();
  const std::unique_ptr<store::Store> store = store::testing::OpenStore(dir.File("bridge.db"));
  ASSERT_NE(store, nullptr);
  const auto offline = std::make_shared<StoreRoles>(*store);
  // The wake callback holds references to this mutex and the list. Both are declared before `api`,
  // so they are destroyed after it. The lock allows the callback to run on another thread than the
  // test's.
  std::mutex woken_mu;
  std::vector<std::string> woken;
  const base::Bytes seed(32, 3);
  Config config;
  config.bridge_id = "b-1";
  config.private_key = seed;
  // The key is laid out as 64 bytes: the seed in 0 to 31 and the public key in 32 to 63. The
  // resize keeps the seed and adds 32 zero bytes, which the block below overwrites.
  config.private_key.resize(64);
  {
    crypto::KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
    // Goes in as the room left behind the seed; OpenSSL writes the public key's true length back
    // into it.
    std::size_t length = 32;
    EVP_PKEY_get_raw_public_key(key.get(), config.private_key.data() + 32, &length);
  }
  // The page gets the public half alone, bytes 32 to 63. It uses the standard alphabet because the
  // page decodes it with atob, which does not take "-" or "_". This has to happen before `config`
  // is moved into the API.
  const std::string pairing =
      base::Base64Encode(std::span(config.private_key).subspan(32), base::Base64::kStd);
  config.log = base::Logger::Discard();
  // The page reads this "connected" back as body.link of its status calls.
  config.state = [] {
    State state;
    state.link = "connected";
    return state;
  };
  config.offline = offline;
  // The page's print call names this same printer in printerId, and the wake list is expected to
  // hold it too.
  config.printers = [] { return std::vector<std::string>{"p-own"}; };
  config.wake = [&](const std::string& printer_id) {
    std::lock_guard lock(woken_mu);
    woken.push_back(printer_id);
  };
  std::unique_ptr<API> api = API::New(std::move(config));
  // The bridge gets the LAN key as base64 text, while token::Sign below uses the raw bytes. They
  // must be the same key, or no grant the page sends would verify.
  api->SetAccess(
      base::Base64Encode(std::string(kLanKey.begin(), kLanKey.end()), base::Base64::kStd),
      {origin});
  auto listener = quarnel::testing::Entered(hosts.InB([] { return Listen(0); }));
  ASSERT_TRUE(listener.Ok()) << listener.Err().Text();
  const std::string bridge = "http://192.168.77.50:" + std::to_string(listener->Port());
  base::Result<Server> served = test::ServeGuarded(*api, std::move(*listener));
  ASSERT_TRUE(served.Ok()) << served.Err().Text();

  // The bid claim repeats config.bridge_id, and sub comes back at the end as the placed intent's
  // staff_user_id. exp counts seconds since the epoch, and 4102444800 is the start of the year
  // 2100 in UTC, so the grant does not run out during a test run.
  const std::string grant = token::Sign(kLanKey, [](base::JsonWriter& w) {
    w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("b-1");
    w.Key("sub").String("staff-7").Key("channels").BeginArray().String("shop").EndArray();
    w.Key("exp").Int(4102444800).Key("write").Bool(true).EndObject();
  });
  // The innermost call goes first: the address, then the grant, then the pairing key. Each
  // placeholder is in capitals and stands once in kPage, inside a string literal of the script.
  const std::string page =
      Replace(Replace(Replace(kPage, "BRIDGE", bridge), "GRANT", grant), "PAIRING", pairing);
  // `result` is captured by reference and outlives the server, being declared earlier; the
  // directory and the finished page are copied into the handler.
  auto pages = http::Server::Serve(
      std::move(*page_listener),
      [&result, clients, page](http::Request& req) {
        // The script's last step, made whether or not something threw before it. Putting the body
        // is what ends the wait below; the body may be up to 1 << 20 bytes, which is 1 MiB.
        if (req.Method() == "POST" && req.Target() == "/result") {
          result.Put(req.ReadBody(1 << 20).Value());
          return http::Response::With(204, "text/plain", "");
        }
        if (req.Target() == "/page.html") return http::Response::With(200, "text/html", page);
        // Only these two exact names reach the file system, so the target cannot lead out of the
        // clients directory. The substr drops the leading slash: "/seal.js" becomes clients +
        // "seal.js".
        if (req.Target() == "/seal.js" || req.Target() == "/seal_vectors.json") {
          // The content type matters for the script: browsers refuse to run a module that is not
          // served with a JavaScript type.
          return http::Response::With(
              200, req.Target().ends_with(".js") ? "text/javascript" : "application/json",
              quarnel::testing::ReadFile(clients + req.Target().substr(1)));
        }
        return http::Response::With(404, "text/plain", "");
      },
      {});
  ASSERT_TRUE(pages.Ok()) << pages.Err().Text();

  const quarnel::testing::HeadlessChromium chromium;
  std::vector<std::string> args = {"netns", "exec", hosts.A()};
  for (const std::string& arg : chromium.Command(origin + "/page.html")) args.push_back(arg);
  const base::Context ctx = base::Context::Background().WithCancel();
  // Written by the browser thread and read only after the join, so it needs no lock.
  std::string said;  // what the browser wrote, for a failure's message
  // RunProgram returns when the browser has ended, which it is not expected to do by itself after
  // the page has posted. It therefore gets a thread of its own while this one waits for the
  // result.
  std::thread browser([&] {
    base::Result<base::Ran> ran =
        base::RunProgram(ctx, "ip", args, {.limit = 90s, .with_errors = true});
    said = ran.Ok() ? ran->output : ran.Err().Text();
  });
  const std::optional<std::string> seen = result.Wait(90s);
  // The cancel must come before the join. Otherwise the join would wait until the browser's own
  // limit of 90 seconds ran out, even when the page posted at once.
  ctx.Cancel();
  browser.join();
  ASSERT_TRUE(seen) << "the page posted nothing; the browser said: " << said;
  const json::value out = json::parse(*seen);
  // The script sets "error" only when something threw, and then the later fields are missing.
  // Checking it first gives the script's own message and stack rather than an exception from one
  // of the at() calls below.
  ASSERT_EQ(out.as_object().if_contains("error"), nullptr) << out.at("error").as_string();

  // The page stores here what checkVectors returned; an empty array means that nothing differed,
  // and otherwise its entries are printed.
  EXPECT_TRUE(out.at("vectors").as_array().empty()) << json::serialize(out.at("vectors"));
  // A session opens only checked with the bridge's pairing key; without it no request is made.
  const std::string no_key =
      "openSession needs the option pairingKey, the bridge's public key from the pairing, to "
      "check that the bridge opened the session";
  struct Refusal {
    const char* name;
    std::string said;
    int asked;
  };
  // The first five rows fail on the options alone, so they ask nothing of the bridge. The last has
  // a well-formed key of 32 bytes, but not this bridge's: one request goes out, and its answer
  // fails the signature check.
  for (const Refusal& r : std::initializer_list<Refusal>{
           {"no options", no_key, 0},
           {"no pairing key", no_key, 0},
           {"a null pairing key", no_key, 0},
           {"a misspelt pairing key",
            "openSession does not know the option \"pairingkey\": it takes pairingKey and fetchFn",
            0},
           {"the key alone", "openSession takes its options as an object: {pairingKey, fetchFn}",
            0},
           {"another bridge's key", "the seal's answer is not signed by this bridge", 1}}) {
    SCOPED_TRACE(r.name);
    const json::value* refused = out.at("refused").as_object().if_contains(r.name);
    ASSERT_NE(refused, nullptr) << json::serialize(out.at("refused"));
    EXPECT_EQ(refused->at("said").as_string(), r.said);
    EXPECT_EQ(refused->at("asked").as_int64(), r.asked);
  }
  EXPECT_EQ(out.at("status").at("status").as_int64(), 200);
  EXPECT_EQ(out.at("status").at("body").at("link").as_string(), "connected");
  // The address ended in "/", and joining it plainly to the path would give "//lan/v1/status",
  // which may not travel sealed. The 200 shows that the client takes care of the slash.
  EXPECT_EQ(out.at("slashed").at("status").as_int64(), 200);
  // No grant was given. The refusal comes from the route inside the seal, and its header reaches
  // the page along with it.
  EXPECT_EQ(out.at("missing").at("status").as_int64(), 401);
  EXPECT_EQ(out.at("missing").at("headers").at("WWW-Authenticate").as_string(), "Bearer");
  EXPECT_EQ(out.at("notSealable").at("body").at("error").as_string(), "not_sealable");
  // "k" written otherwise than its one spelling: the answer says the spelling is the fault.
  EXPECT_EQ(out.at("misspelt").at("body").at("error").as_string(), "not_sealable");
  EXPECT_EQ(out.at("misspelt").at("body").at("message").as_string(),
            "this path is not written as a sealed path must be: in each segment the characters "
            "A-Z a-z 0-9 - . _ ~ ! $ & ' ( ) * + , ; = : @ stay as they are, and every other byte "
            "is written %XX with upper-case hex digits");
  // The page sealed one request and sent the same one twice. The first passes and uses up its
  // number, so the second is refused. That refusal is read from "json", not "body", because send
  // returns the outer answer, not an opened one.
  EXPECT_EQ(out.at("first").as_int64(), 200);
  EXPECT_EQ(out.at("again").at("status").as_int64(), 409);
  EXPECT_EQ(out.at("again").at("json").at("error").as_string(), "replayed");
  // The same grant that passed inside the seal is refused in a plain Authorization header. A page
  // may read an answer from another origin only if that answer allows its origin, so this also
  // shows that the listing works for refusals.
  EXPECT_EQ(out.at("clear").at("status").as_int64(), 401);
  EXPECT_EQ(out.at("clear").at("body").at("error").as_string(), "grant_in_the_clear");

  // Inside the seal the page records its offline actions and hands over a ticket, and both
  // are in the store as a call in the clear would have left them.
  EXPECT_EQ(out.at("recorded").at("status").as_int64(), 200);
  // The text is compared whole: one result for each intent, in the order sent, and the second
  // waits just like the one it follows.
  EXPECT_EQ(json::serialize(out.at("recorded").at("body")),
            R"({"results":[{"idempotencyKey":"o-1","state":"waiting"},)"
            R"({"idempotencyKey":"s-1","state":"waiting"}]})");
  EXPECT_EQ(out.at("printed").at("status").as_int64(), 200);
  EXPECT_EQ(out.at("printed").at("body").at("state").as_string(), "spooled");
  EXPECT_EQ(out.at("followed").at("body").at("state").as_string(), "spooled");
  served->Close();
  EXPECT_TRUE((*pages)->Close(1s).Ok());
  {
    std::lock_guard lock(woken_mu);
    // Exactly one wake, from the one ticket; neither the two intents nor the later look at t-1
    // caused another.
    EXPECT_THAT(woken, ::testing::ElementsAre("p-own"));
  }
  const base::Result<std::optional<store::Intent>> placed =
      store->Intents().FindIntent(store_ctx, "o-1");
  ASSERT_TRUE(placed.Ok()) << placed.Err().Text();
  ASSERT_TRUE(placed->has_value());
  EXPECT_EQ((*placed)->kind, "order.place");
  EXPECT_EQ(json::parse(std::string((*placed)->payload.begin(), (*placed)->payload.end())),
            json::parse(R"({"table":"4 <window>"})"));
  // The page's own time text is kept as it was sent, not replaced by the bridge's clock.
  EXPECT_EQ((*placed)->device_clock, "2026-12-15T12:00:00Z");
  EXPECT_EQ((*placed)->staff_user_id, "staff-7");
  EXPECT_EQ((*placed)->bridge_id, "b-1");
  EXPECT_EQ((*placed)->state, store::kIntentWaiting);
  const base::Result<std::optional<store::Intent>> step =
      store->Intents().FindIntent(store_ctx, "s-1");
  ASSERT_TRUE(step.Ok()) << step.Err().Text();
  ASSERT_TRUE(step->has_value());
  EXPECT_EQ((*step)->kind, "order.step");
  // The step keeps the key of the intent it follows, the link by which the two can be put in
  // order.
  EXPECT_EQ((*step)->after_intent, "o-1");
  const base::Result<std::optional<store::Entry>> ticket = offline->LocalEntry(store_ctx, "t-1");
  ASSERT_TRUE(ticket.Ok()) << ticket.Err().Text();
  ASSERT_TRUE(ticket->has_value());
  EXPECT_EQ((*ticket)->printer_id, "p-own");
  // Nine bytes: the escape byte, "@ticket" and a newline. The hex escape ends at "@", which is not
  // a hex digit. The page wrote the same text as a JavaScript literal and sent it through btoa.
  const std::string printed = "\x1b@ticket\n";
  EXPECT_EQ((*ticket)->bytes, base::Bytes(printed.begin(), printed.end()));
  // The API holds `offline`, which was built on a reference to the store, so the API goes before
  // the store is closed.
  api.reset();
  EXPECT_TRUE(store->Close().Ok());
}

}  // namespace
}  // namespace quarnel::lan
