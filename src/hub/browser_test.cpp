// clients/hub.js in a real browser: headless Chromium loads a page from the bridge's own
// origin that drives the reference client over each transport, through a restart of the hub,
// and from before its first connect; with tokens that could not be taken; stopped from its
// own onState, and started again there after a drop that needs a new token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "base/file.h"
#include "base/json_writer.h"
#include "hub/hub.h"
#include "support/chromium.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace quarnel::hub {
namespace {

using namespace std::chrono_literals;

// The page around a test's script, with the client and the helpers loaded first.
std::string pageOf(std::string_view script) {
  return "<!doctype html>\n<html><body><p id=\"result\">running</p>\n"
         "<script src=\"/test/hub.js\"></script><script src=\"/test/helpers.js\"></script>\n"
         "<script>" +
         std::string(script) + "</script></body></html>\n";
}

// What the pages' scripts use: a POST to the test's server, reports, a waiter for what the
// client tells, and a run on each transport.
constexpr std::string_view kHelpers = R"(
const post = (path, body) => fetch(path, { method: "POST", body: body || "" });
const report = (text) => post("/test/report", text);
function waiting() {
  let waiters = [];
  const poke = () => { waiters = waiters.filter((check) => !check()); };
  const wait = (pred, what) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no " + what)), 15000);
    const check = () => { if (!pred()) return false; clearTimeout(timer); resolve(); return true; };
    if (!check()) waiters.push(check);
  });
  return { poke, wait };
}
// Runs `run` on each transport in turn, reporting "ok <transport>" or why it failed.
async function onEachTransport(run) {
  for (const transport of ["websocket", "http_stream", "sse"]) {
    try { await run(transport); await report("ok " + transport); }
    catch (e) { await report("failed " + transport + ": " + e.message); }
  }
}
)";

// Events, then a restart of the hub under the page: the page is told why it was disconnected,
// reads again and receives the new hub's events.
constexpr std::string_view kRestartScript = R"(
async function run(transport) {
  const events = [], ends = [];
  let resets = 0, state = "";
  const { poke, wait } = waiting();
  const hub = new QuarnelHub({
    bridge: location.origin, transport,
    getToken: async () => (await (await post("/test/token")).json()).token,
    onEvent: (e) => { events.push(e); poke(); },
    onReset: () => { resets++; poke(); },
    onState: (s, detail) => { state = s; if (s === "disconnected") ends.push(detail); poke(); },
  });
  const printer = (id) => events.some((e) => e.type === "printer.status" && e.data.printerId === id);
  hub.start();
  await wait(() => state === "connected" && resets === 1, "connect");
  await post("/test/publish", "p1");
  await wait(() => printer("p1"), "printer event");
  await post("/test/restart");
  await wait(() => ends.some((d) => d.code === 3001), "shutdown");
  const shutdown = ends.find((d) => d.code === 3001);
  if (shutdown.reason !== "shutdown: the bridge is restarting") {
    throw new Error("the shutdown said " + JSON.stringify(shutdown));
  }
  await wait(() => state === "connected" && resets === 2, "reconnect with a new token");
  await post("/test/publish", "p2");
  await wait(() => printer("p2"), "printer event after the restart");
  hub.stop();
  const empty = events.filter((e) => e.type === "sync.changed" && e.data.kinds.length === 0);
  if (empty.length > 0) throw new Error("a change of no kinds: " + JSON.stringify(empty));
}
onEachTransport(run);
)";

// A page that reads what it shows (the intents recorded so far), then starts the hub, and
// applies the events; an intent is recorded after its read and before the hub's first connect
// (while the hub takes its token). The page must come to show it.
constexpr std::string_view kFirstConnectScript = R"(
async function run(transport) {
  const key = "order-" + transport;
  const read = async () => (await (await post("/test/recorded")).json()).ids;
  let shown = await read(), state = "";
  const { poke, wait } = waiting();
  const hub = new QuarnelHub({
    bridge: location.origin, transport,
    getToken: async () => {
      await post("/test/record", key);
      return (await (await post("/test/token")).json()).token;
    },
    onEvent: (e) => {
      if (e.type === "intent.recorded") shown = shown.concat(e.data.ids);
      poke();
    },
    onReset: async () => { shown = await read(); poke(); },
    onState: (s) => { state = s; poke(); },
  });
  hub.start();
  try {
    await wait(() => state === "connected", "connect");
    await wait(() => shown.includes(key), "the intent recorded before the first connect");
  } finally {
    hub.stop();
  }
}
onEachTransport(run);
)";

// getToken failing in each way a page's may: the first "disconnected" must name the case.
// CLOSED is a port where nothing listens.
constexpr std::string_view kTokenFailuresScript = R"(
const refused = () => Object.assign(new Error("401 grant_expired: the LAN grant has ended"),
                                    { status: 401, error: "grant_expired" });
const failures = {
  "no answer": () => fetch("CLOSED/lan/v1/realtime-token", { method: "POST" }),
  "no answer, as the cause": () => fetch("CLOSED/lan/v1/realtime-token", { method: "POST" })
    .catch((e) => { throw new Error("the bridge does not answer", { cause: e }); }),
  "a refusal": async () => { throw refused(); },
};
async function run(name) {
  let ended = null;
  const { poke, wait } = waiting();
  const hub = new QuarnelHub({
    bridge: location.origin, transport: "websocket", getToken: failures[name],
    onState: (s, detail) => { if (s === "disconnected" && !ended) ended = detail; poke(); },
  });
  hub.start();
  try {
    await wait(() => ended, "disconnect");
  } finally {
    hub.stop();
  }
  return name + ": " + JSON.stringify(ended);
}
(async () => {
  for (const name of Object.keys(failures)) {
    try { await report(await run(name)); }
    catch (e) { await report("failed " + name + ": " + e.message); }
  }
})();
)";

// A page that stops the hub from onState, on a state it cannot use: the stop says
// "disconnected" once, and nothing of the client follows it in the same turn (no token asked
// for, no onReset), however the page's onState answers the stop's own report.
constexpr std::string_view kStopInOnStateScript = R"(
const token = async () => (await (await post("/test/token")).json()).token;
const cases = {
  "on a refused token": {
    stopOn: "disconnected",
    getToken: async () => { throw Object.assign(new Error("refused"), { status: 401 }); },
  },
  "while connecting": { stopOn: "connecting", getToken: token },
  "once connected": { stopOn: "connected", getToken: token },
};
async function run(name) {
  const { stopOn, getToken } = cases[name];
  const seen = [];
  const { poke, wait } = waiting();
  const hub = new QuarnelHub({
    bridge: location.origin, transport: "websocket",
    getToken: () => { seen.push("token"); return getToken(); },
    onReset: () => seen.push("reset"),
    onState: (s, detail) => {
      seen.push(detail && detail.code !== undefined ? s + " " + detail.code : s);
      if (s === stopOn) hub.stop();
      poke();
    },
  });
  hub.start();
  await wait(() => seen.includes("disconnected 0"), "stop");
  return name + ": " + seen.slice(0, 6).join(", ") + (seen.length > 6 ? " and more" : "");
}
(async () => {
  for (const name of Object.keys(cases)) {
    try { await report(await run(name)); }
    catch (e) { await report("failed " + name + ": " + e.message); }
  }
})();
)";

// A page that stops and starts the hub from onState("disconnected") after a drop whose token
// the hub no longer takes: its restart (3001), and the connection's expiry (3502), whose first
// token ends seconds after it was made and whose refresh gets no answer. The run it starts
// takes a new token, and connects with it at once: no try with the refused token, and no
// second "disconnected".
constexpr std::string_view kStartedAgainAfterADropScript = R"(
const cases = {
  "after a restart": { code: 3001, first: "/test/token", drop: () => post("/test/restart") },
  "after its token's expiry": { code: 3502, first: "/test/short-token", drop: async () => {} },
};
async function run(name) {
  const { code, first, drop } = cases[name];
  const seen = [];
  let again = code, connected = false;
  const { poke, wait } = waiting();
  const hub = new QuarnelHub({
    bridge: location.origin, transport: "websocket",
    getToken: async () => {
      if (connected) return new Promise(() => {});  // a refresh
      const path = seen.includes("token") ? "/test/token" : first;
      seen.push("token");
      return (await (await post(path)).json()).token;
    },
    onState: (s, detail) => {
      connected = s === "connected";
      seen.push(detail && detail.code !== undefined ? s + " " + detail.code : s);
      if (s === "disconnected" && detail.code === again) {
        again = null;
        hub.stop();
        hub.start();
      }
      poke();
    },
  });
  const connects = () => seen.filter((s) => s === "connected").length;
  hub.start();
  try {
    await wait(() => connects() === 1, "connect");
    await drop();
    await wait(() => connects() === 2, "connect after the drop");
  } catch (e) {
    throw new Error(e.message + " in " + seen.join(", "));
  } finally {
    hub.stop();
  }
  return name + ": " + seen.join(", ");
}
(async () => {
  for (const name of Object.keys(cases)) {
    try { await report(await run(name)); }
    catch (e) { await report("failed " + name + ": " + e.message); }
  }
})();
)";

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v chromium >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    }
    std::ifstream in(std::string(QUARNEL_CLIENTS_DIR) + "/hub.js");
    std::stringstream script;
    script << in.rdbuf();
    script_ = script.str();
    ASSERT_FALSE(script_.empty());
    startHub();
    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.Ok());
    auto server = http::Server::Serve(std::move(*listener),
                                      [this](http::Request& req) { return serve(req); }, {});
    ASSERT_TRUE(server.Ok());
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (browser_ > 0) {
      ::kill(-browser_, SIGKILL);
      ::waitpid(browser_, nullptr, 0);
    }
    chromium_.reset();
    // Nothing of the browser's is left, although it was ended by SIGKILL.
    EXPECT_THAT(tmpdir_.Left(), ::testing::IsEmpty());
    if (server_) (void)server_->Close(2s);
    std::lock_guard lock(mu_);
    if (hub_) hub_->Close();
  }

  void startHub() {
    std::lock_guard lock(mu_);
    startHubLocked();
  }
  // Under mu_, so that no call of the page's finds the hub closed between the restart's steps.
  void restartHub() {
    std::lock_guard lock(mu_);
    hub_->Close(Closing::kRestart);
    startHubLocked();
  }
  void startHubLocked() {
    Hub::Options options;
    options.bridge_id = "bridge-1";
    options.log = base::Logger::Discard();
    options.now = [this] { return base::WallClock::now() - set_back_.load(); };
    auto hub = Hub::Start(std::move(options));
    ASSERT_TRUE(hub.Ok());
    if (hub_) old_.push_back(std::move(hub_));
    hub_ = std::move(*hub);
    routes_ = hub_->Routes([](const http::Request&) { return true; });
  }

  http::Response serve(http::Request& req) {
    const std::string& path = req.Target();
    if (path == "/test/restart.html") {
      return http::Response::With(200, "text/html", pageOf(kRestartScript));
    }
    if (path == "/test/first.html") {
      return http::Response::With(200, "text/html", pageOf(kFirstConnectScript));
    }
    if (path == "/test/stop.html") {
      return http::Response::With(200, "text/html", pageOf(kStopInOnStateScript));
    }
    if (path == "/test/started-again.html") {
      return http::Response::With(200, "text/html", pageOf(kStartedAgainAfterADropScript));
    }
    if (path == "/test/token-failures.html") {
      std::string script(kTokenFailuresScript);
      const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port_);
      for (std::size_t at; (at = script.find("CLOSED")) != std::string::npos;) {
        script.replace(at, 6, closed);
      }
      return http::Response::With(200, "text/html", pageOf(script));
    }
    if (path == "/test/hub.js") return http::Response::With(200, "text/javascript", script_);
    if (path == "/test/helpers.js") {
      return http::Response::With(200, "text/javascript", std::string(kHelpers));
    }
    if (path == "/test/record") {
      auto key = req.ReadBody(100);
      std::lock_guard lock(mu_);
      recorded_.push_back(*key);
      (void)hub_->IntentRecorded({*key});
      return http::Response::With(204, "text/plain", "");
    }
    if (path == "/test/recorded") {
      base::JsonWriter w;
      w.BeginObject().Key("ids").BeginArray();
      {
        std::lock_guard lock(mu_);
        for (const std::string& key : recorded_) w.String(key);
      }
      w.EndArray().EndObject();
      return http::Response::With(200, "application/json", w.Take());
    }
    if (path == "/test/token" || path == "/test/short-token") {
      std::lock_guard lock(mu_);
      // A short token is made with the hub's clock set back: it ends 5 seconds from now (its
      // 15 minutes, and the minute's leeway of an expiry, have passed but for those).
      if (path == "/test/short-token") set_back_ = std::chrono::seconds(15 * 60 + 60 - 5);
      auto t = hub_->Token("maria", {"shop"});
      set_back_ = std::chrono::seconds(0);
      return http::Response::With(200, "application/json", "{\"token\":\"" + t->token + "\"}");
    }
    if (path == "/test/publish") {
      auto id = req.ReadBody(100);
      std::lock_guard lock(mu_);
      (void)hub_->PrinterStatus(*id, "reachable", "ok", "closed");
      return http::Response::With(204, "text/plain", "");
    }
    if (path == "/test/restart") {
      restartHub();
      return http::Response::With(204, "text/plain", "");
    }
    if (path == "/test/report") {
      auto text = req.ReadBody(1000);
      std::lock_guard lock(mu_);
      reports_.push_back(*text);
      return http::Response::With(204, "text/plain", "");
    }
    http::Handler h;
    {
      std::lock_guard lock(mu_);
      auto it = routes_.find(path.substr(0, path.find('?')));
      if (it != routes_.end()) h = it->second;
    }
    if (!h) return http::Response::With(404, "text/plain", "none\n");
    return h(req);
  }

  // Opens the page at `path` of the test's server.
  void openBrowser(const std::string& path) {
    chromium_.emplace();
    const std::vector<std::string> command =
        chromium_->Command("http://127.0.0.1:" + std::to_string(server_->Port()) + path);
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    browser_ = ::fork();
    if (browser_ == 0) {
      ::setpgid(0, 0);
      ::freopen("/dev/null", "w", stderr);
      ::freopen("/dev/null", "w", stdout);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::setpgid(browser_, browser_);
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  // First, so that it names the temporary folder before any other member makes its own.
  quarnel::testing::OwnTmpdir tmpdir_;
  std::optional<quarnel::testing::HeadlessChromium> chromium_;
  std::string script_;
  std::mutex mu_;
  std::unique_ptr<Hub> hub_;
  std::vector<std::unique_ptr<Hub>> old_;
  // How far the hub's wall clock runs behind this machine's.
  std::atomic<std::chrono::seconds> set_back_{std::chrono::seconds(0)};
  std::map<std::string, http::Handler> routes_;
  std::vector<std::string> reports_;
  std::vector<std::string> recorded_;  // the keys of the intents recorded, for the page's reads
  std::unique_ptr<http::Server> server_;
  const int closed_port_ = quarnel::testing::FreePort();
  pid_t browser_ = -1;
};

TEST_F(BrowserTest, TheReferenceClientReceivesEventsAndRecoversFromARestartOnEachTransport) {
  openBrowser("/test/restart.html");
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return reports().size() == 3; }, 120s))
      << ::testing::PrintToString(reports());
  EXPECT_THAT(reports(), ::testing::ElementsAre("ok websocket", "ok http_stream", "ok sse"));
}

TEST_F(BrowserTest, AFailedTokenSaysWhetherTheBridgeDidNotAnswerOrRefused) {
  openBrowser("/test/token-failures.html");
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return reports().size() == 3; }, 60s))
      << ::testing::PrintToString(reports());
  EXPECT_THAT(
      reports(),
      ::testing::ElementsAre(
          R"(no answer: {"code":3503,"reason":"unreachable: Failed to fetch"})",
          R"(no answer, as the cause: {"code":3503,"reason":"unreachable: the bridge does not answer"})",
          R"(a refusal: {"code":3500,"reason":"no token: 401 grant_expired: the LAN grant has ended","status":401,"error":"grant_expired"})"));
}

TEST_F(BrowserTest, AStopFromOnStateSaysDisconnectedOnceAndEndsThere) {
  openBrowser("/test/stop.html");
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return reports().size() == 3; }, 60s))
      << ::testing::PrintToString(reports());
  EXPECT_THAT(reports(),
              ::testing::ElementsAre(
                  "on a refused token: connecting, token, disconnected 3500, disconnected 0",
                  "while connecting: connecting, disconnected 0",
                  "once connected: connecting, token, connected, disconnected 0"));
}

TEST_F(BrowserTest, AHubStartedAgainFromOnStateAfterADropThatRefusesItsTokenTakesANewOne) {
  openBrowser("/test/started-again.html");
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return reports().size() == 2; }, 60s))
      << ::testing::PrintToString(reports());
  EXPECT_THAT(reports(),
              ::testing::ElementsAre(
                  "after a restart: connecting, token, connected, disconnected 3001, "
                  "disconnected 0, connecting, token, connected, disconnected 0",
                  "after its token's expiry: connecting, token, connected, disconnected 3502, "
                  "disconnected 0, connecting, token, connected, disconnected 0"));
}

TEST_F(BrowserTest, AnIntentRecordedBeforeTheFirstConnectReachesThePageOnEachTransport) {
  openBrowser("/test/first.html");
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return reports().size() == 3; }, 120s))
      << ::testing::PrintToString(reports());
  EXPECT_THAT(reports(), ::testing::ElementsAre("ok websocket", "ok http_stream", "ok sse"));
}

}  // namespace
}  // namespace quarnel::hub
