// The pass-through with the console transport and the bridge's own reach rules, against the
// fake console run as a program in a network namespace of its own: the reach rules refuse
// loopback and this PC's own addresses, so the console must live on another host.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "console/console.h"
#include "console/internal/rules.h"
#include "console/testing/served.h"
#include "fakes/console/fake_console.h"
#include "http/client.h"
#include "netif/netif.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/netns.h"
#include "support/temp_dir.h"

// StartFake passes this to posix_spawnp, so the fake console inherits the test program's
// environment.
extern char** environ;

namespace quarnel::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using quarnel::testing::RunQuiet;

// A namespace joined to this one by a veth pair: this side is .1, the console's host .2.
class NamespaceTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Without root it returns before ns_ is set, and an empty ns_ tells
  // TearDownTestSuite that there is nothing to undo. The process id in the names keeps runs at the
  // same time apart.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    const int id = static_cast<int>(::getpid());
    ns_ = "qcons" + std::to_string(id);
    here_ = "qch" + std::to_string(id % 100000);
    there_ = "qct" + std::to_string(id % 100000);
    const std::string net = "10.213." + std::to_string(id % 200 + 20) + ".";
    mine_ = net + "1";
    console_host_ = net + "2";
    // The chain stops at the first command that fails and leaves ok_ false. The far end is moved
    // into the namespace before it gets its address, because an interface loses its addresses when
    // it changes namespace.
    ok_ = RunQuiet("ip netns add " + ns_) == 0 &&
          RunQuiet("ip link add " + here_ + " type veth peer name " + there_) == 0 &&
          RunQuiet("ip link set " + there_ + " netns " + ns_) == 0 &&
          RunQuiet("ip addr add " + mine_ + "/30 dev " + here_) == 0 &&
          RunQuiet("ip -n " + ns_ + " addr add " + console_host_ + "/30 dev " + there_) == 0 &&
          RunQuiet("ip link set " + here_ + " up") == 0 &&
          RunQuiet("ip -n " + ns_ + " link set " + there_ + " up") == 0 &&
          RunQuiet("ip -n " + ns_ + " link set lo up") == 0;
  }
  static void TearDownTestSuite() {
    if (ns_.empty()) return;
    // Deleting one end of a veth pair removes the other end too.
    RunQuiet("ip link del " + here_);
    RunQuiet("ip netns del " + ns_);
  }

  // TearDown runs even when this skips or fails halfway, which is why it checks server_ and
  // console_ for null and StopFake accepts a process id of -1.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a network namespace needs root";
    ASSERT_TRUE(ok_) << "the namespace " << ns_ << " could not be made";
    StartFake();
    auto store = OpenStore(dir_.File("console"), {}, testing::LoggerTo(lines_));
    ASSERT_TRUE(store.Ok());
    store_ = *store;
    store_->WaitReady();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close(2s).Ok());
    }
    if (console_) console_->Close();
    StopFake();
  }

  // Also called in the middle of a test to bring the console back at the same address after
  // StopFake.
  void StartFake() {
    int out[2];
    // Both pipe ends close when the child executes its program; only the duplicate on descriptor 1
    // survives. The parent closes its own write end after the spawn, so that a fake that dies
    // early shows up as end of input.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string listen = console_host_ + ":8080";
    // "ip netns exec" enters the namespace and then becomes the given program, so fake_pid_ is the
    // fake's own process and the signal in StopFake reaches it.
    std::vector<std::string> args = {"ip",       "netns", "exec", ns_, QUARNEL_FAKE_CONSOLE,
                                     "--listen", listen};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // null ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&fake_pid_, "ip", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The fake says its address once it listens.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The line may come in several reads. Ten seconds of silence, end of input or a read error
    // leaves it incomplete, and the comparison below then fails.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[256];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ASSERT_EQ(line, listen + "\n");
    origin_ = "http://" + listen;
  }
  // Waiting for the process to end means that later requests find nobody listening and that
  // StartFake can take the same port again. A second call does nothing, so a test may stop the
  // fake before TearDown does.
  void StopFake() {
    if (fake_pid_ <= 0) return;
    ::kill(fake_pid_, SIGTERM);
    int status = 0;
    ::waitpid(fake_pid_, &status, 0);
    fake_pid_ = -1;
  }

  void Serve(base::Duration first_answer = 8s) {
    ConsoleOptions o;
    // The origin is given as a function reading origin_, so a test can point a running bridge at
    // another address by assigning the member.
    o.origin = [this] { return origin_; };
    o.store = store_;
    o.reach = Reach{netif::AddressTexts, 47610};
    o.log = testing::LoggerTo(lines_);
    o.first_answer = first_answer;
    console_ = std::make_unique<Console>(std::move(o));
    auto served = testing::ServeOnLoopback(*console_);
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    server_ = std::move(served->server);
    own_ = served->url;
  }

  // Scripts the fake directly (this test made its namespace).
  void Script(const std::string& json) {
    http::ClientRequest req{.method = "POST", .url = origin_ + "/_script", .body = json};
    auto res = client_.Do(base::Context::Background(), req);
    ASSERT_TRUE(res.Ok()) << res.Err().Text();
    ASSERT_EQ(res->status, 204) << res->body;
  }
  std::string Seen() {
    http::ClientRequest req{.url = origin_ + "/_seen"};
    auto res = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(res.Ok());
    return res.Ok() ? res->body : "";
  }
  // An HTTP error status comes back like any other answer; only a failed exchange is reported, and
  // it yields an empty response. A test that expects the exchange to fail calls client_ itself.
  http::ClientResponse Ask(const std::string& target, http::Headers headers = {},
                           std::string method = "GET") {
    http::ClientRequest req{
        .method = std::move(method), .url = own_ + target, .headers = std::move(headers)};
    auto res = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(res.Ok()) << res.Err().Text();
    return res.Ok() ? *res : http::ClientResponse{};
  }
  // The copy may reach the disk after the browser has its answer, so this waits for the file.
  // Stopping the fake sooner could leave nothing to serve. The key is the origin, a space and the
  // target, here with no encoding.
  void Prime(const std::string& target) {
    ASSERT_EQ(Ask(target).status, 200);
    const std::string kept = dir_.File("console/" + FileName(origin_ + " " + target, ""));
    ASSERT_TRUE(testing::Eventually([&] { return fs::exists(kept); }));
  }

  static inline std::string ns_, here_, there_, mine_, console_host_;
  static inline bool ok_ = false;
  pid_t fake_pid_ = -1;
  std::string origin_;
  std::string own_;
  testing::TempDir dir_{"console-ns-test"};
  std::shared_ptr<testing::LogLines> lines_ = std::make_shared<testing::LogLines>();
  std::shared_ptr<Store> store_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<http::Server> server_;
  http::Client client_{http::ClientOptions{.timeout = 20s, .user_agent = "browser"}};
};

// CONSOLE and CONSOLE_HOST are filled in by scripted(). "/short.js" declares 10 bytes but sends 8,
// which makes a body cut short.
constexpr const char* kScript = R"({
  "/": {"headers": [["Content-Type", "text/html"], ["ETag", "\"front\""]], "body": "<front>"},
  "/app.js": {"headers": [["Content-Type", "text/javascript"], ["ETag", "\"v1\""],
              ["Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"]], "body": "0123456789abcdef"},
  "/short.js": {"headers": [["Content-Type", "text/javascript"]], "body": "12345678",
                "declaredLength": 10},
  "/login": {"status": 302, "headers": [["Location", "http://CONSOLE/home?x=1"],
             ["Set-Cookie", "sid=1; Domain=CONSOLE_HOST; Path=/"]]}
})";

std::string scripted(const std::string& host) {
  std::string s = kScript;
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"CONSOLE_HOST", host}, {"CONSOLE", host + ":8080"}}) {
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  }
  return s;
}

TEST_F(NamespaceTest, TheConsoleOpensThroughTheBridgeWithItsRewrites) {
  Serve();
  Script(scripted(console_host_));
  // Origin and Referer name the bridge, as a browser would send them; the fake must see both moved
  // to its own address.
  const http::ClientResponse login =
      Ask("/login", {{"Origin", own_}, {"Referer", own_ + "/start"}}, "POST");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.headers.Get("Location"), "/home?x=1");
  EXPECT_EQ(login.headers.Get("Set-Cookie"), "sid=1; Path=/");
  const std::string seen = Seen();
  EXPECT_THAT(seen, ::testing::HasSubstr(R"(["Host",")" + console_host_ + R"(:8080"])"));
  EXPECT_THAT(seen, ::testing::HasSubstr(R"(["Origin","http://)" + console_host_ + R"(:8080"])"));
  EXPECT_THAT(seen,
              ::testing::HasSubstr(R"(["Referer","http://)" + console_host_ + R"(:8080/start"])"));
  EXPECT_EQ(Ask("/").body, "<front>");
}

TEST_F(NamespaceTest, KeptCopiesStandInWhenTheConsoleStopsOrIsLate) {
  Serve(500ms);
  Script(scripted(console_host_));
  Prime("/app.js");
  Prime("/");
  // The client must see the broken body as an error, not as a short answer.
  http::ClientRequest cut{.url = own_ + "/short.js"};
  EXPECT_FALSE(client_.Do(base::Context::Background(), cut).Ok());

  StopFake();
  const http::ClientResponse kept = Ask("/app.js");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "0123456789abcdef");
  EXPECT_TRUE(kept.headers.Has("X-Quarnel-Stored"));
  // Both ends of a byte range count, so 4-7 is four bytes of the sixteen.
  const http::ClientResponse part = Ask("/app.js", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "4567");
  EXPECT_EQ(Ask("/app.js", {{"If-None-Match", "\"v1\""}}).status, 304);
  EXPECT_EQ(Ask("/short.js").status, 502);  // the body cut short was never kept
  // This path was never fetched, but a request accepting "text/html" is a page navigation and gets
  // the kept front page.
  EXPECT_EQ(Ask("/orders/7", {{"Accept", "text/html"}}).body, "<front>");
  // Five requests met the outage, yet the warning is logged once.
  EXPECT_EQ(lines_->Count({"level=WARN", "the console cannot be reached", "console=" + origin_}),
            1);

  // Back, but too slow for a page the bridge holds: the copy is served at once.
  StartFake();
  // The 3 s delay is well beyond the 500 ms given to Serve, and the body "late" would show if the
  // console's own answer got through.
  Script(R"({"/app.js": {"body": "late", "delayMs": 3000}})");
  // The probe runs beside the copies served, at least 3 s after the outage began.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        Ask("/");
        return lines_->Count("the console can be reached again") == 1;
      },
      15s, 200ms));
  EXPECT_EQ(lines_->Count({"level=INFO", "the console can be reached again", "console=" + origin_}),
            1);
  const http::ClientResponse late = Ask("/app.js");
  EXPECT_EQ(late.body, "0123456789abcdef");
  EXPECT_TRUE(late.headers.Has("X-Quarnel-Stored"));
  // The second outage began within a minute of the first line: not told (yet).
  EXPECT_EQ(lines_->Count("the console cannot be reached"), 1);
}

TEST_F(NamespaceTest, TheBridgeNeverPassesTheConsoleToThisPc) {
  Serve();
  // This side's veth address is one of the PC's own, so the origin is refused by name with 503,
  // before anything is dialled.
  origin_ = "http://" + mine_ + ":8080";
  const http::ClientResponse own = Ask("/");
  EXPECT_EQ(own.status, 503);
  EXPECT_EQ(own.body,
            "This bridge cannot show the console: the console address the server named (" +
                origin_ +
                ") is not one a console can be at: it is one of this PC's own "
                "addresses.\n");

  // A proxy on this PC is refused by the dial guard when the transport dials it.
  origin_ = "http://" + console_host_ + ":8080";
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  // The console's address passes the name check, but the connection would go to the proxy, so only
  // the check of the dialled address can refuse it. Nothing needs to listen on port 9.
  const http::ClientResponse proxied = Ask("/");
  ::unsetenv("http_proxy");
  EXPECT_EQ(proxied.status, 502);
  EXPECT_EQ(lines_->Count({"the bridge does not pass the console through to 127.0.0.1:9: it is "
                           "this PC itself"}),
            1);
}

}  // namespace
}  // namespace quarnel::console
