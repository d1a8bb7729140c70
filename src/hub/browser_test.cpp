// clients/hub.js in a real browser: headless Chromium loads a page from the bridge's own
// origin that drives the reference client over each transport, through a restart of the hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/file.h"
#include "hub/hub.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace quarnel::hub {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPage = R"(<!doctype html>
<html><body><p id="result">running</p>
<script src="/test/hub.js"></script>
<script>
const post = (path, body) => fetch(path, { method: "POST", body: body || "" });
async function run(transport) {
  const events = [];
  let resets = 0, state = "", waiters = [];
  const poke = () => { waiters = waiters.filter((check) => !check()); };
  const wait = (pred, what) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no " + what)), 15000);
    const check = () => { if (!pred()) return false; clearTimeout(timer); resolve(); return true; };
    if (!check()) waiters.push(check);
  });
  const hub = new QuarnelHub({
    bridge: location.origin, transport,
    getToken: async () => (await (await post("/test/token")).json()).token,
    onEvent: (e) => { events.push(e); poke(); },
    onReset: () => { resets++; poke(); },
    onState: (s) => { state = s; poke(); },
  });
  const printer = (id) => events.some((e) => e.type === "printer.status" && e.data.printerId === id);
  hub.start();
  await wait(() => state === "connected", "connect");
  await post("/test/publish", "p1");
  await wait(() => printer("p1"), "printer event");
  await post("/test/restart");
  await wait(() => events.some((e) => e.type === "sync.changed" && e.data.kinds.length === 0),
             "moved-on event");
  await wait(() => state === "connected" && resets === 1, "reconnect with a new token");
  await post("/test/publish", "p2");
  await wait(() => printer("p2"), "printer event after the restart");
  hub.stop();
}
(async () => {
  for (const transport of ["websocket", "http_stream", "sse"]) {
    try { await run(transport); await post("/test/report", "ok " + transport); }
    catch (e) { await post("/test/report", "failed " + transport + ": " + e.message); }
  }
})();
</script></body></html>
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
    if (server_) (void)server_->Close(2s);
    std::lock_guard lock(mu_);
    if (hub_) hub_->Close();
  }

  void startHub() {
    Hub::Options options;
    options.bridge_id = "bridge-1";
    options.log = base::Logger::Discard();
    auto hub = Hub::Start(std::move(options));
    ASSERT_TRUE(hub.Ok());
    std::lock_guard lock(mu_);
    if (hub_) old_.push_back(std::move(hub_));
    hub_ = std::move(*hub);
    routes_ = hub_->Routes([](const http::Request&) { return true; });
  }

  http::Response serve(http::Request& req) {
    const std::string& path = req.Target();
    if (path == "/test/page.html")
      return http::Response::With(200, "text/html", std::string(kPage));
    if (path == "/test/hub.js") return http::Response::With(200, "text/javascript", script_);
    if (path == "/test/token") {
      std::lock_guard lock(mu_);
      auto t = hub_->Token("maria", {"shop"});
      return http::Response::With(200, "application/json", "{\"token\":\"" + t->token + "\"}");
    }
    if (path == "/test/publish") {
      auto id = req.ReadBody(100);
      std::lock_guard lock(mu_);
      (void)hub_->PrinterStatus(*id, "reachable", "ok", "closed");
      return http::Response::With(204, "text/plain", "");
    }
    if (path == "/test/restart") {
      {
        std::lock_guard lock(mu_);
        hub_->Close();
      }
      startHub();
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

  void openBrowser() {
    const std::string home = dir_.Path().string();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server_->Port()) + "/test/page.html";
    browser_ = ::fork();
    if (browser_ == 0) {
      ::setpgid(0, 0);
      ::setenv("HOME", home.c_str(), 1);
      const std::string profile = "--user-data-dir=" + home + "/profile";
      ::freopen("/dev/null", "w", stderr);
      ::freopen("/dev/null", "w", stdout);
      ::execlp("chromium", "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
               "--no-first-run", profile.c_str(), url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(browser_, browser_);
  }

  std::vector<std::string> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

  quarnel::testing::TempDir dir_{"hub-browser"};
  std::string script_;
  std::mutex mu_;
  std::unique_ptr<Hub> hub_;
  std::vector<std::unique_ptr<Hub>> old_;
  std::map<std::string, http::Handler> routes_;
  std::vector<std::string> reports_;
  std::unique_ptr<http::Server> server_;
  pid_t browser_ = -1;
};

TEST_F(BrowserTest, TheReferenceClientReceivesEventsAndRecoversFromARestartOnEachTransport) {
  openBrowser();
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return reports().size() == 3; }, 120s))
      << ::testing::PrintToString(reports());
  EXPECT_THAT(reports(), ::testing::ElementsAre("ok websocket", "ok http_stream", "ok sse"));
}

}  // namespace
}  // namespace quarnel::hub
