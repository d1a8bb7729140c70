#include "console/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/mutex.h"
#include "base/time_text.h"
#include "console/internal/rules.h"
#include "console/testing/held_disk.h"
#include "console/testing/served.h"
#include "fakes/console/fake_console.h"
#include "http/client.h"
#include "http/testing/http.h"
#include "support/env_scope.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace quarnel::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ConsoleAnswer;
using ::testing::HasSubstr;

constexpr const char* kDown =
    "the console cannot be reached; pages opened through the bridge get the files it has kept";
constexpr const char* kBack = "the console can be reached again";

// The pass-through mounted on the server core, in front of the fake console on loopback. The
// console is named "console.test", pinned to 127.0.0.1, and its transport dials loopback (which
// the bridge's own dial guard refuses) while counting its connections.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeConsole::Start("127.0.0.1:0");
    ASSERT_TRUE(fake.Ok()) << fake.Err().Text();
    fake_ = std::move(*fake);
    SetOrigin("http://console.test:" + std::to_string(fake_->Port()));
    OpenKept();
  }
  void OpenKept(StoreHooks hooks = {}) {
    store_.reset();
    auto store = OpenStore(dir_.File("console"), {}, testing::LoggerTo(lines_), {}, hooks);
    ASSERT_TRUE(store.Ok()) << store.Err().Text();
    store_ = *store;
    store_->WaitReady();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->Close(2s).Ok());
    }
    if (console_) console_->Close();
  }

  void Serve(base::Duration first_answer = 8s) {
    TransportOptions t;
    t.dial_guard = [this](const std::string&) {
      dialer_ = std::this_thread::get_id();
      dialer_reads_ = 0;
      ++dials_;
      return base::OkStatus();
    };
    t.resolve = pins_;
    t.resolve.push_back("console.test:" + std::to_string(fake_->Port()) + ":127.0.0.1");
    ConsoleOptions o;
    o.origin = [this] { return Origin(); };
    o.store = store_;
    o.transport = NewTransport(std::move(t));
    o.reach = Reach{{}, 47610};
    o.log = testing::LoggerTo(lines_);
    o.first_answer = first_answer;
    o.steady = [this] {
      if (std::this_thread::get_id() == dialer_.load()) ++dialer_reads_;
      return base::SteadyTime(std::chrono::seconds(clock_.load()));
    };
    console_ = std::make_unique<Console>(std::move(o));
    auto served = testing::ServeOnLoopback(*console_);
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    server_ = std::move(served->server);
    own_ = served->url;
  }
  void SetOrigin(std::string origin) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    origin_ = std::move(origin);
  }
  std::string Origin() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return origin_;
  }

  http::ClientResponse Ask(const std::string& target, http::Headers headers = {},
                           std::string method = "GET", std::string body = "") {
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = own_ + target;
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.max_body_bytes = 4 << 20;
    auto res = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(res.Ok()) << res.Err().Text();
    return res.Ok() ? *res : http::ClientResponse{};
  }
  // A request handed to the pass-through as it stands, past the server core's own checks;
  // `body_fails` makes every read of its body fail.
  http::Response AskDirectly(const std::string& method, const std::string& target,
                             std::optional<base::Error> body_fails = std::nullopt) {
    http::test::MadeUpConnection conn("127.0.0.1", false);
    http::test::MadeUpBody body(body_fails.has_value(), std::move(body_fails));
    http::Headers headers;
    headers.Set("Host", "bridge.test");
    if (body.Pending()) headers.Set("Content-Length", "10");
    http::Request req(method, target, 11, std::move(headers), base::Context::Background(), conn,
                      body);
    return console_->ServeHTTP(req);
  }
  // Fetches `target` through the bridge and waits until its copy is on disk.
  void Prime(const std::string& target, http::Headers headers = {}, std::string encoding = "") {
    const http::ClientResponse res = Ask(target, std::move(headers));
    ASSERT_EQ(res.status, 200);
    ASSERT_TRUE(testing::Eventually([&] { return fs::exists(Kept(target, encoding)); }));
  }
  std::string Kept(const std::string& path, const std::string& encoding = "") const {
    return dir_.File("console/" + FileName(Origin() + " " + path, encoding));
  }
  static ConsoleAnswer Js(std::string body, std::string etag = "\"v1\"") {
    ConsoleAnswer a;
    a.headers = {{"Content-Type", "text/javascript"},
                 {"ETag", std::move(etag)},
                 {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}};
    a.body = std::move(body);
    return a;
  }
  static ConsoleAnswer Html(std::string body, std::string etag) {
    ConsoleAnswer a;
    a.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"ETag", std::move(etag)}};
    a.body = std::move(body);
    return a;
  }

  testing::TempDir dir_{"console-test"};
  std::shared_ptr<testing::LogLines> lines_ = std::make_shared<testing::LogLines>();
  std::unique_ptr<fakes::FakeConsole> fake_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<http::Server> server_;
  mutable base::Mutex mu_;
  std::string origin_ GUARDED_BY(mu_);
  std::vector<std::string> pins_;  // more names pinned to addresses, for `Serve`
  std::string own_;
  std::atomic<int> dials_{0};
  // The thread of the last dial and how often it has read the clock since: a probe reads it
  // once, when it ends, to set when the next one may start.
  std::atomic<std::thread::id> dialer_;
  std::atomic<int> dialer_reads_{0};
  std::atomic<std::int64_t> clock_{1'800'000'000};
  http::Client client_{http::ClientOptions{.timeout = 20s, .user_agent = "browser"}};
};

TEST_F(ConsoleTest, AConsoleOriginThatCannotBeUsedIsAnswered503) {
  Serve();
  const struct {
    std::string origin;
    std::string text;
  } cases[] = {
      {"", "the server has named no console address for this shop. It prints all the same."},
      {"https://shop.example/console",
       "the console address the server named is not an http or https origin. It prints all the "
       "same."},
      {own_, "the console address the server named is this bridge's own."},
      {"http://localhost:8080",
       "the console address the server named (http://localhost:8080) is not one a console can "
       "be at: it is this PC itself."},
      {"https://shop.example:47610",
       "the console address the server named (https://shop.example:47610) is not one a console "
       "can be at: it is on the port of this bridge's own control channel."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    SetOrigin(c.origin);
    const http::ClientResponse res = Ask("/");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "This bridge cannot show the console: " + c.text + "\n");
    EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(fake_->Requests().size(), 0u);
}

TEST_F(ConsoleTest, RequestsAndAnswersAreRewrittenOntoTheirSides) {
  Serve();
  ConsoleAnswer moved;
  moved.status = 302;
  moved.headers = {{"Location", Origin() + "/home?x=1#top"},
                   {"Set-Cookie", "sid=1; Domain=console.test; Path=/; HttpOnly"},
                   {"Set-Cookie", "lang=el; Path=/"},
                   {"Strict-Transport-Security", "max-age=63072000"},
                   {"Alt-Svc", "h3=\":443\""},
                   {"X-Console", "kept"}};
  fake_->Set("/login", moved);
  const http::ClientResponse res = Ask("/login?next=%2Fa",
                                       {{"Origin", own_},
                                        {"Referer", own_ + "/page?q=1"},
                                        {"X-Forwarded-For", "10.0.0.9"},
                                        {"Forwarded", "for=10.0.0.9"},
                                        {"Connection", "X-Drop"},
                                        {"X-Drop", "1"},
                                        {"Cookie", "sid=0"}},
                                       "POST", "a=1");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.headers.Get("Location"), "/home?x=1#top");
  EXPECT_EQ(res.headers.Values("Set-Cookie"),
            (std::vector<std::string>{"sid=1; Path=/; HttpOnly", "lang=el; Path=/"}));
  EXPECT_FALSE(res.headers.Has("Strict-Transport-Security"));
  EXPECT_FALSE(res.headers.Has("Alt-Svc"));
  EXPECT_EQ(res.headers.Get("X-Console"), "kept");

  const std::vector<fakes::SeenRequest> seen = fake_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  const http::Headers& h = seen[0].headers;
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/login?next=%2Fa");
  EXPECT_EQ(h.Get("Host"), "console.test:" + std::to_string(fake_->Port()));
  EXPECT_EQ(h.Get("Origin"), Origin());
  EXPECT_EQ(h.Get("Referer"), Origin() + "/page?q=1");
  EXPECT_EQ(h.Get("Cookie"), "sid=0");
  EXPECT_EQ(h.Get("User-Agent"), "browser");
  EXPECT_EQ(h.Get("Content-Length"), "3");
  for (const char* gone : {"X-Forwarded-For", "Forwarded", "X-Drop", "Connection", "Expect"}) {
    EXPECT_FALSE(h.Has(gone)) << gone;
  }
}

TEST_F(ConsoleTest, APageOfAnotherOriginMayOnlyRead) {
  Serve();
  fake_->Set("/app.js", Js("js"));
  const http::ClientResponse post =
      Ask("/app.js", {{"Origin", "https://evil.example"}}, "POST", "x");
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, "A page of another origin may not use the console through this bridge.\n");
  // Two Origin values are no same origin either.
  EXPECT_EQ(Ask("/app.js", {{"Origin", own_}, {"Origin", own_}}, "PUT", "x").status, 403);
  EXPECT_EQ(fake_->Requests().size(), 0u);

  const http::ClientResponse get = Ask("/app.js", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(fake_->Requests().at(0).headers.Get("Origin"), "https://evil.example");
  const http::ClientResponse same = Ask("/app.js", {{"Origin", own_}});
  EXPECT_EQ(same.status, 200);
  ASSERT_TRUE(testing::Eventually([&] { return fs::exists(Kept("/app.js")); }));
}

TEST_F(ConsoleTest, AnswersThatMustNotBeSharedAreNeverKept) {
  Serve();
  ConsoleAnswer cookie = Js("c");
  cookie.headers.Add("Set-Cookie", "a=1");
  ConsoleAnswer priv = Js("p");
  priv.headers.Add("Cache-Control", "max-age=60, private");
  ConsoleAnswer vary = Js("v");
  vary.headers.Add("Vary", "Cookie");
  ConsoleAnswer short_body = Js("12345678");
  short_body.declared_length = 10;
  fake_->Set("/cookie.js", cookie);
  fake_->Set("/private.js", priv);
  fake_->Set("/vary.js", vary);
  fake_->Set("/short.js", short_body);
  fake_->Set("/api/orders", Js("live"));
  fake_->Set("/app.js", Js("js"));
  for (const char* path : {"/cookie.js", "/private.js", "/vary.js", "/api/orders"}) {
    EXPECT_EQ(Ask(path).status, 200) << path;
  }
  EXPECT_EQ(Ask("/app.js", {{"Cookie", "sid=1"}}).status, 200);
  EXPECT_EQ(Ask("/app.js?v=2").status, 200);
  EXPECT_EQ(Ask("/app.js", {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
  EXPECT_EQ(Ask("/app.js", {{"Range", "bytes=0-0"}}).status, 200);

  // The short body reaches the browser cut off, and leaves no file behind.
  http::ClientRequest req;
  req.url = own_ + "/short.js";
  EXPECT_FALSE(client_.Do(base::Context::Background(), req).Ok());

  // A plain fetch is kept: it shows the copies above are missing for their own reasons.
  Prime("/app.js");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.File("console"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{FileName(Origin() + " /app.js", "")});
}

TEST_F(ConsoleTest, KeptCopiesAreServedWhileTheConsoleIsDownAndItsReturnIsNoticed) {
  Serve();
  const std::string body = fakes::PatternBody(100'000);
  fake_->Set("/app.js", Js(body));
  Prime("/app.js");
  const int port = fake_->Port();
  fake_->Close();

  for (int i = 0; i < 2; ++i) {
    const http::ClientResponse res = Ask("/app.js");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, body);
    EXPECT_TRUE(base::ParseHttpDate(res.headers.Get("X-Quarnel-Stored")).Ok());
    EXPECT_THAT(res.headers.Get("X-Quarnel-Stored"), ::testing::EndsWith(" GMT"));
    EXPECT_EQ(res.headers.Get("ETag"), "\"v1\"");
    EXPECT_EQ(res.headers.Get("Content-Type"), "text/javascript");
    EXPECT_EQ(res.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(lines_->Count({"level=WARN", kDown, "console=" + Origin()}), 1);

  const http::ClientResponse part = Ask("/app.js", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, body.substr(10, 10));
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 10-19/100000");
  EXPECT_EQ(Ask("/app.js", {{"If-None-Match", "\"v1\""}}).status, 304);
  EXPECT_EQ(Ask("/app.js", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}).status, 304);
  EXPECT_EQ(Ask("/missing.js").status, 502);
  EXPECT_EQ(Ask("/missing.js").body,
            "The console at " + Origin() + " cannot be reached from this bridge right now.\n");

  // The console comes back on its port; the next probe, 3 s later, finds it.
  auto again = fakes::FakeConsole::Start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(again.Ok()) << again.Err().Text();
  fake_ = std::move(*again);
  fake_->Set("/app.js", Js("new"));
  clock_ += 3;
  EXPECT_EQ(Ask("/app.js").body, body);  // still the copy; the probe runs beside it
  ASSERT_TRUE(lines_->WaitFor(kBack));
  EXPECT_EQ(lines_->Count({"level=INFO", kBack, "console=" + Origin()}), 1);
  EXPECT_EQ(fake_->Requests().at(0).method, "HEAD");
  EXPECT_FALSE(fake_->Requests().at(0).headers.Has("User-Agent"));
  const http::ClientResponse fresh = Ask("/app.js");
  EXPECT_EQ(fresh.body, "new");
  EXPECT_FALSE(fresh.headers.Has("X-Quarnel-Stored"));
  EXPECT_EQ(lines_->Count(kDown), 1);
}

TEST_F(ConsoleTest, ProbesRunOneAtATimeAndAtLeastThreeSecondsApart) {
  Serve();
  fake_->Set("/app.js", Js("js"));
  Prime("/app.js");
  fake_->Close();
  EXPECT_EQ(Ask("/app.js").status, 200);  // marks the console down
  const int before = dials_;
  for (int i = 0; i < 5; ++i) Ask("/app.js");
  EXPECT_EQ(dials_, before);  // within 3 s of going down: no probe
  clock_ += 3;
  for (int i = 0; i < 5; ++i) Ask("/app.js");
  ASSERT_TRUE(testing::Eventually([&] { return dials_ == before + 1; }));
  // The failed probe sets the next one 3 s after it ends; the clock moves only once it has.
  ASSERT_TRUE(testing::Eventually([&] { return dialer_reads_ > 0; }));
  clock_ += 2;
  for (int i = 0; i < 5; ++i) Ask("/app.js");
  clock_ += 1;
  ASSERT_TRUE(testing::Eventually([&] {
    Ask("/app.js");
    return dials_ == before + 2;
  }));
  EXPECT_EQ(dials_, before + 2);
  EXPECT_EQ(lines_->Count(kDown), 1);
  EXPECT_EQ(lines_->Count(kBack), 0);
}

TEST_F(ConsoleTest, AGatewayTimeoutOrALateAnswerGivesWayToTheKeptCopy) {
  Serve(300ms);
  fake_->Set("/app.js", Js("kept"));
  fake_->Set("/slow.js", Js("kept slow"));
  Prime("/app.js");
  Prime("/slow.js");
  ConsoleAnswer timeout;
  timeout.status = 504;
  timeout.body = "upstream timed out";
  fake_->Set("/app.js", timeout);
  fake_->Set("/other.js", timeout);

  EXPECT_EQ(Ask("/app.js").body, "kept");
  EXPECT_EQ(Ask("/other.js").status, 504);  // no copy: the console's own answer
  EXPECT_EQ(Ask("/other.js").body, "upstream timed out");
  EXPECT_EQ(lines_->Count(kDown), 0);

  ConsoleAnswer slow = Js("late");
  slow.delay = 5s;
  fake_->Set("/slow.js", slow);
  const http::ClientResponse late = Ask("/slow.js");
  EXPECT_EQ(late.body, "kept slow");
  EXPECT_TRUE(late.headers.Has("X-Quarnel-Stored"));
  EXPECT_EQ(lines_->Count({kDown, "error=\"the console did not begin to answer in time"}), 1);
  // A page without a copy waits for the console as long as it takes.
  fake_->Set("/new.js", [] {
    ConsoleAnswer a = Js("new");
    a.delay = 600ms;
    return a;
  }());
  EXPECT_EQ(Ask("/new.js").body, "new");
}

TEST_F(ConsoleTest, EachEncodingIsKeptApartAndTakenByAcceptEncoding) {
  Serve();
  ConsoleAnswer css = Js("plain");
  css.encoded = {{"br", "BR-BYTES"}, {"gzip", "GZ-BYTES"}};
  fake_->Set("/app.css", css);
  Prime("/app.css", {{"Accept-Encoding", "gzip"}}, "gzip");
  Prime("/app.css", {{"Accept-Encoding", "br"}}, "br");
  fake_->Close();
  const struct {
    const char* accept;
    int status;
    const char* body;
    const char* encoding;
  } cases[] = {
      {"gzip, br", 200, "BR-BYTES", "br"},
      {"br;q=1, gzip;q=0", 200, "BR-BYTES", "br"},
      {"gzip, br;q=0", 200, "GZ-BYTES", "gzip"},
      {"identity", 502, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const http::ClientResponse res = Ask("/app.css", {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(res.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(res.headers.Get("Content-Encoding"), c.encoding);
  }
}

TEST_F(ConsoleTest, APageLikeTheFrontPageIsNotKeptAndNavigationsFallBackToIt) {
  Serve();
  fake_->Set("/", Html("<front>", "\"f1\""));
  fake_->Set("/orders", Html("<front again>", "W/\"f1\""));
  fake_->Set("/report", Html("<report>", "\"r1\""));
  fake_->Set("/untagged", Html("<untagged>", ""));
  const http::Headers nav{{"Accept", "text/html,application/xhtml+xml"}};
  Prime("/", nav);
  EXPECT_EQ(Ask("/orders", nav).status, 200);
  EXPECT_EQ(Ask("/untagged", nav).status, 200);
  Prime("/report", nav);
  EXPECT_FALSE(fs::exists(Kept("/orders")));
  EXPECT_FALSE(fs::exists(Kept("/untagged")));
  fake_->Close();
  EXPECT_EQ(Ask("/orders", nav).body, "<front>");
  EXPECT_EQ(Ask("/orders/42", nav).body, "<front>");
  EXPECT_EQ(Ask("/report", nav).body, "<report>");
  EXPECT_EQ(Ask("/orders").status, 502);           // not a navigation
  EXPECT_EQ(Ask("/api/orders", nav).status, 502);  // live
}

TEST_F(ConsoleTest, ADiskThatCannotKeepUpNeverHoldsTheBrowserBackAndKeepsNothingHalf) {
  testing::HeldDisk disk;
  OpenKept(disk.Hooks());
  Serve();
  const std::string old_body = fakes::PatternBody(100'000);
  fake_->Set("/big.js", Js(old_body, "\"v1\""));
  Prime("/big.js");

  // The disk stays held while the browser reads the whole of a new version.
  disk.Hold();
  std::string new_body = fakes::PatternBody(3 * kCopyQueued);
  new_body.front() = '#';
  fake_->Set("/big.js", Js(new_body, "\"v2\""));
  const http::ClientResponse res = Ask("/big.js");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body == new_body);
  // The copy overflowed its queue whether or not the writer had reached the held disk yet (it
  // may not have, on a busy machine), so nothing of it may be kept once the disk is free.
  disk.Release();
  ASSERT_TRUE(testing::Eventually([&] {
    store_->WaitWritten();
    return std::distance(fs::directory_iterator(dir_.File("console")), fs::directory_iterator()) ==
           1;
  }));

  // The copy of the new version was dropped whole: the old one is still served, unchanged.
  fake_->Close();
  const http::ClientResponse kept = Ask("/big.js");
  EXPECT_TRUE(kept.body == old_body);
  EXPECT_EQ(kept.headers.Get("ETag"), "\"v1\"");
}

TEST_F(ConsoleTest, ACopyWrittenBehindTheBrowserKeepsTheBytesTheBrowserGot) {
  // The browser and the copy share the relay's buffers: while the disk is held, the relay goes
  // on gathering the next pieces, and none of them may land in a buffer the copy still holds.
  testing::HeldDisk disk;
  OpenKept(disk.Hooks());
  Serve();
  const struct {
    const char* what;
    char first;  // the version's first byte: each differs from the one kept before
    char last;   // and its last, where the same start is compared before it differs
  } versions[] = {
      {"a first copy", 'a', 'a'},
      {"the same body again", 'a', 'a'},
      {"a body that differs only at its end", 'a', 'z'},
      {"a body that differs from its start", 'b', 'z'},
  };
  for (const auto& v : versions) {
    SCOPED_TRACE(v.what);
    std::string body = fakes::PatternBody(kCopyQueued - 4096);  // several buffers, within the queue
    body.front() = v.first;
    body.back() = v.last;
    fake_->Set("/big.js", Js(body));
    disk.Hold();
    const http::ClientResponse res = Ask("/big.js");
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(res.body == body);
    disk.Release();
    // The answer's end reaches the copy just after the browser has its last byte.
    EXPECT_TRUE(testing::Eventually([&] {
      store_->WaitWritten();
      std::unique_ptr<KeptFile> kept = store_->open(Origin() + " /big.js", "");
      if (kept == nullptr || kept->Head().size != static_cast<std::int64_t>(body.size())) {
        return false;
      }
      std::string got(body.size(), '\0');
      return ::pread(kept->Fd(), got.data(), got.size(), kept->BodyOffset()) ==
                 static_cast<ssize_t>(got.size()) &&
             got == body;
    })) << "the kept copy is not the body the browser got";
  }
}

TEST_F(ConsoleTest, ABrowserThatGoesAwayMarksNothingAndLeavesNoCopy) {
  Serve();
  ConsoleAnswer stall = Js(fakes::PatternBody(200'000));
  stall.stall = true;
  fake_->Set("/big.js", stall);
  http::ClientRequest req;
  req.url = own_ + "/big.js";
  req.max_body_bytes = 1000;  // the browser stops reading after a little
  auto res = client_.Do(base::Context::Background(), req);
  ASSERT_TRUE(res.Ok()) << res.Err().Text();
  EXPECT_TRUE(res->truncated);
  fake_->Release();
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& e : fs::directory_iterator(dir_.File("console"))) {
      (void)e;
      return false;
    }
    return true;
  }));
  EXPECT_EQ(lines_->Count(kDown), 0);
}

// A request the bridge refuses itself reaches no host and says nothing of the console: the next
// pages still come from the console, not from the kept copies.
TEST_F(ConsoleTest, ATargetThatIsNotAPathGoesNowhereAndMarksNothing) {
  Serve();
  fake_->Set("/app.js", Js("js"));
  Prime("/app.js");
  auto other = fakes::FakeConsole::Start("127.0.0.1:0");
  ASSERT_TRUE(other.Ok()) << other.Err().Text();
  const std::string elsewhere = "127.0.0.1:" + std::to_string((*other)->Port());
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  for (const std::string& target : {"@" + elsewhere + "/x", "@" + closed + "/x", std::string("x"),
                                    "http://" + elsewhere + "/x"}) {
    SCOPED_TRACE(target);
    const http::Response res = AskDirectly("POST", target);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "This bridge passes a path and its query to the console, nothing else.\n");
  }
  EXPECT_EQ((*other)->Requests().size(), 0u);
  EXPECT_EQ(fake_->Count("/x"), 0);
  EXPECT_EQ(lines_->Count(kDown), 0) << lines_->All();
  const http::ClientResponse next = Ask("/app.js");
  EXPECT_EQ(next.status, 200);
  EXPECT_FALSE(next.headers.Has("X-Quarnel-Stored"));
}

TEST_F(ConsoleTest, ABodyThatBreaksOffMarksNothing) {
  Serve();
  fake_->Set("/app.js", Js("js"));
  Prime("/app.js");
  const http::Response res = AskDirectly("POST", "/form", base::Error("the body stalled"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "The request's body did not reach the bridge whole.\n");
  EXPECT_EQ(lines_->Count(kDown), 0) << lines_->All();
  EXPECT_FALSE(Ask("/app.js").headers.Has("X-Quarnel-Stored"));
}

// A console that comes and goes is told at most once a minute; an outage that lasts past the
// quiet time is told then, with the count of those left out.
TEST_F(ConsoleTest, AConsoleThatComesAndGoesIsToldAtMostOnceAMinute) {
  const std::string gone_port = std::to_string(testing::FreePort());
  pins_ = {"gone.test:" + gone_port + ":127.0.0.1"};
  Serve();
  fake_->Set("/app.js", Js("js"));
  const std::string gone = "http://gone.test:" + gone_port;
  const std::string console = Origin();
  const auto flap = [&] {
    SetOrigin(gone);
    EXPECT_EQ(Ask("/app.js").status, 502);
    SetOrigin(console);
    EXPECT_EQ(Ask("/app.js").status, 200);
  };
  for (int i = 0; i < 20; ++i) flap();
  EXPECT_EQ(lines_->Count({"level=WARN", kDown, "console=" + gone}), 1) << lines_->All();
  EXPECT_EQ(lines_->Count({"level=INFO", kBack}), 1) << lines_->All();

  clock_ += 60;
  flap();
  EXPECT_EQ(lines_->Count({"level=WARN", kDown, "outagesNotLogged=19"}), 1) << lines_->All();
  EXPECT_EQ(lines_->Count(kBack), 2);

  // Down again within the minute, and it lasts: told once the minute is over.
  SetOrigin(gone);
  EXPECT_EQ(Ask("/app.js").status, 502);
  EXPECT_EQ(lines_->Count(kDown), 2);
  clock_ += 60;
  EXPECT_EQ(Ask("/app.js").status, 502);
  EXPECT_EQ(lines_->Count(kDown), 3);
  EXPECT_EQ(lines_->Count(kBack), 2);
}

// Through a proxy the dial guard would see only the proxy: the console's own address is shown
// to it first, and a refused one never reaches the proxy.
TEST(TransportTest, BehindAProxyTheConsolesOwnAddressIsGuarded) {
  std::atomic<int> proxied{0};
  auto listener = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.Ok()) << listener.Err().Text();
  http::Options options;
  options.gate = [&](const http::Endpoints&) {
    ++proxied;
    return std::make_unique<http::Admission>();
  };
  auto proxy = http::Server::Serve(
      std::move(*listener),
      [](http::Request&) { return http::Response::With(200, "text/plain", ""); },
      std::move(options));
  ASSERT_TRUE(proxy.Ok()) << proxy.Err().Text();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string((*proxy)->Port());
  const testing::EnvScope proxy_variable("http_proxy", proxy_url.c_str());

  TransportOptions t;
  t.dial_guard = [](const std::string& dialled) -> base::Status {
    if (dialled.starts_with("127.0.0.2:")) return base::Error("refused " + dialled);
    return base::OkStatus();
  };
  const std::shared_ptr<Transport> transport = NewTransport(std::move(t));
  Outgoing out;
  out.url = "http://127.0.0.2:8080/x";
  auto refused = transport->RoundTrip(base::Context::Background(), out);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Text(), "refused 127.0.0.2:8080");
  EXPECT_EQ(proxied.load(), 0);

  // An address the guard allows goes to the proxy (whose server core refuses the absolute URL).
  out.url = "http://127.0.0.3:8080/x";
  auto passed = transport->RoundTrip(base::Context::Background(), out);
  ASSERT_TRUE(passed.Ok()) << passed.Err().Text();
  EXPECT_EQ((*passed)->status, 400);
  EXPECT_EQ(proxied.load(), 1);
  passed->reset();
  transport->CloseIdle();
  EXPECT_TRUE((*proxy)->Close(2s).Ok());
}

}  // namespace
}  // namespace quarnel::console
