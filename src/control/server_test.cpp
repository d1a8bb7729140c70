/*
 * Drives the control server from outside with the curl program, so that status lines, header
 * fields and bodies are checked as another process receives them. `curl` runs one exchange and
 * splits its output into an `Answer`, which the tests compare with the expected one, together with
 * the calls the fake bridge has counted. The later tests cover a restart, where `Hold` takes the
 * bridge away and `Hand` gives the next one, and they use threads to have a request under way
 * while the server is held or closed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "control/control.h"
#include "control/testing/control.h"

namespace quarnel::control {
namespace {

using test::FakeBridge;

// `status` stays 0 when no HTTP answer came, which is how the tests recognise a request that was
// held or cut.
struct Answer {
  int status = 0;
  std::string head;  // status line and header fields, as received
  std::string body;
  std::string Header(const std::string& name) const {
    // The leading line break ties the match to the start of a field, so a name inside another
    // field's value is not found. The name is matched with its case as written.
    std::string needle = "\r\n" + name + ": ";
    std::size_t at = head.find(needle);
    if (at == std::string::npos) return "";
    at += needle.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// One exchange by the curl program. `args` go before the URL.
Answer curl(const std::string& url, const std::vector<std::string>& args) {
  // -I (HEAD) prints the head itself; anything else prints it through -D.
  std::string cmd = "curl -s -S -g --max-time 10 ";
  bool head = false;
  for (const std::string& arg : args) {
    cmd += "'" + arg + "' ";
    head = head || arg == "-I";
  }
  if (!head) cmd += "-D - ";
  // The quotes keep the shell from splitting "X-Quarnel-Control: 1" or expanding the "?" of a
  // query. Standard error is joined in so that a failed exchange shows curl's reason in the test's
  // output.
  cmd += "'" + url + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  Answer a;
  std::size_t end = out.find("\r\n\r\n");
  if (out.rfind("HTTP/", 0) != 0 || end == std::string::npos) {
    a.body = out;  // curl's own complaint
    return a;
  }
  // Two of the four bytes stay with the head, so its last field also ends in the line break that
  // `Header` looks for.
  a.head = out.substr(0, end + 2);
  a.body = out.substr(end + 4);
  // In "HTTP/1.1 202 Accepted" the code starts at offset 9, after the eight characters of the
  // version and a space.
  a.status = std::stoi(out.substr(9, 3));
  return a;
}

const std::string kPass = "X-Quarnel-Control: 1";

class ServerTest : public test::ServedTest {
 protected:
  // The bound address goes into the URL, so the Host that curl sends by itself is the one the
  // guard demands; a test has to override it to be refused.
  std::string Url(const std::string& path) const { return "http://" + server_->Address() + path; }
};

const std::string kForbidden = "{\"error\":\"forbidden\"}\n";

TEST_F(ServerTest, TheGuardTurnsAwayWhatAPageOrAnotherNameCouldSend) {
  Start();
  const std::string port = server_->Address().substr(server_->Address().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
  };
  // A header name ending in a semicolon makes curl send it with an empty value. The last three
  // rows carry no control header, and the one without a route must get 403, not 404, because the
  // guard runs before the path is looked at.
  const std::vector<Case> cases = {
      {"no control header", "/status", {}},
      {"an empty control header", "/status", {"-H", "X-Quarnel-Control;"}},
      {"an origin", "/status", {"-H", kPass, "-H", "Origin: http://192.168.1.20"}},
      {"an origin of this PC", "/status", {"-H", kPass, "-H", "Origin: http://127.0.0.1"}},
      {"the name localhost", "/status", {"-H", kPass, "-H", "Host: localhost:" + port}},
      {"another port", "/status", {"-H", kPass, "-H", "Host: 127.0.0.1:47610"}},
      {"no port", "/status", {"-H", kPass, "-H", "Host: 127.0.0.1"}},
      {"a switch without the header", "/disable", {"-X", "POST"}},
      {"a path with no route", "/nothing", {}},
      {"a head request", "/status", {"-I"}},
  };
  for (const Case& c : cases) {
    Answer a = curl(Url(c.path), c.args);
    EXPECT_EQ(a.status, 403) << c.name << "\n" << a.head << a.body;
    // An answer to HEAD has no body to compare, though its header fields are still checked.
    if (std::string(c.name) != "a head request") {
      EXPECT_EQ(a.body, kForbidden) << c.name;
    }
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.name;
  }
  EXPECT_EQ(bridge_->calls, 0) << "a refused request reached the bridge";
}

TEST_F(ServerTest, RoutesAndTheRoutersOwnAnswers) {
  Start();
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;
    std::string allow;
  };
  // The name is "<Shop & Co>": the server escapes these three characters in every JSON string it
  // writes.
  const std::string status_body =
      "{\"phase\":\"running\",\"name\":\"\\u003cShop \\u0026 Co\\u003e\"}\n";
  const std::vector<Case> cases = {
      {"status", "/status", {"-H", kPass}, 200, status_body, ""},
      {"any header value passes without a token",
       "/status",
       {"-H", "X-Quarnel-Control: yes"},
       200,
       status_body,
       ""},
      {"a query is not read", "/status?x=1", {"-H", kPass}, 200, status_body, ""},
      {"found", "/found", {"-H", kPass}, 200, "{\"printers\":[]}\n", ""},
      {"head", "/status", {"-H", kPass, "-I"}, 200, "", ""},
      {"no route", "/nothing", {"-H", kPass}, 404, "404 page not found\n", ""},
      {"a switch by GET", "/disable", {"-H", kPass}, 405, "Method Not Allowed\n", "POST"},
      {"status by POST",
       "/status",
       {"-H", kPass, "-X", "POST"},
       405,
       "Method Not Allowed\n",
       "GET, HEAD"},
      {"found by DELETE",
       "/found",
       {"-H", kPass, "-X", "DELETE"},
       405,
       "Method Not Allowed\n",
       "GET, HEAD"},
  };
  for (const Case& c : cases) {
    Answer a = curl(Url(c.path), c.args);
    EXPECT_EQ(a.status, c.status) << c.name << "\n" << a.head << a.body;
    EXPECT_EQ(a.body, c.body) << c.name;
    // `Header` gives "" for an absent field, so rows with an empty `allow` also fail if an Allow
    // field turns up.
    EXPECT_EQ(a.Header("Allow"), c.allow) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(a.Header("Cache-Control"), "no-store") << c.name;
    }
  }
}

TEST_F(ServerTest, NoValueIsWrittenAsNull) {
  Start();
  bridge_->found_nothing = true;
  Answer a = curl(Url("/found"), {"-H", kPass});
  EXPECT_EQ(a.status, 200);
  // `reply` tests for an empty `JsonValue` before calling it, as calling an empty std::function
  // would throw.
  EXPECT_EQ(a.body, "null\n");
}

TEST_F(ServerTest, Switches) {
  Start();
  Answer off = curl(Url("/disable"), {"-H", kPass, "-X", "POST"});
  EXPECT_EQ(off.status, 200);
  // The status is read after the switch, so the answer already shows the new phase.
  EXPECT_EQ(off.body, "{\"phase\":\"disabled\",\"name\":\"\\u003cShop \\u0026 Co\\u003e\"}\n");
  Answer on = curl(Url("/enable"), {"-H", kPass, "-X", "POST"});
  EXPECT_EQ(on.status, 200);
  EXPECT_NE(on.body.find("\"phase\":\"running\""), std::string::npos) << on.body;

  bridge_->SetSwitchError(base::Error("the setting cannot be stored: disk I/O error"));
  Answer failed = curl(Url("/enable"), {"-H", kPass, "-X", "POST"});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"the setting cannot be stored: disk I/O error\"}\n");
  EXPECT_EQ(failed.Header("Cache-Control"), "no-store");
  // `enabled=true` is the state that was asked for, not the one the bridge is in.
  EXPECT_EQ(lines_->Count("level=ERROR msg=\"could not switch the bridge\" enabled=true "
                          "error=\"the setting cannot be stored: disk I/O error\""),
            1);
}

TEST_F(ServerTest, RestartAnswersFirstEveryTime) {
  Start();
  // The second round shows that the server keeps no memory of a restart: while a bridge is in
  // place, each request reaches it.
  for (int i = 0; i < 2; ++i) {
    Answer a = curl(Url("/restart"), {"-H", kPass, "-X", "POST"});
    EXPECT_EQ(a.status, 202);
    EXPECT_EQ(a.body, "{\"restart\":\"requested\"}\n");
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(bridge_->restarts, 2);
}

// A restart builds the bridge anew: meanwhile the channel stays open, a second restart is the
// same restart, and the other requests wait for the new bridge.
TEST_F(ServerTest, WhileHeldARestartIsDroppedAndTheRestWaitForTheNextBridge) {
  Start();
  // Returns at once, since no request has a lease on the bridge. The fixture's own pointer keeps
  // the old bridge alive for the counts below.
  server_->Hold();
  Answer restart = curl(Url("/restart"), {"-H", kPass, "-X", "POST"});
  EXPECT_EQ(restart.status, 202);
  EXPECT_EQ(restart.body, "{\"restart\":\"requested\"}\n");
  EXPECT_EQ(curl(Url("/status"), {}).status, 403) << "the guard stands as ever";
  // The route is looked up before the wait for a bridge, so an unknown path is answered even now.
  EXPECT_EQ(curl(Url("/nope"), {"-H", kPass}).status, 404);
  // The later --max-time overrides the helper's 10 seconds; curl giving up is what ends this
  // request.
  Answer held = curl(Url("/status"), {"-H", kPass, "--max-time", "1"});
  EXPECT_EQ(held.status, 0) << "a held request is not answered: " << held.body;
  EXPECT_EQ(bridge_->calls, 0);

  auto next = std::make_shared<FakeBridge>();
  // Differs from the first bridge, so the phase in the answer tells which of the two gave it.
  next->enabled = false;
  server_->Hand(next);
  Answer status = curl(Url("/status"), {"-H", kPass});
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"phase\":\"disabled\""), std::string::npos) << status.body;
  EXPECT_EQ(curl(Url("/restart"), {"-H", kPass, "-X", "POST"}).status, 202);
  EXPECT_EQ(next->restarts, 1);
  EXPECT_EQ(bridge_->calls, 0);

  // Closing a held channel ends what waits, without an answer.
  server_->Hold();
  Answer waiting;
  std::thread client([&] { waiting = curl(Url("/found"), {"-H", kPass}); });
  // Closing ends the contexts of waiting requests, and `waitForBridge` then yields no lease. If
  // the client connects only after the close, it gets no answer either, so the test does not
  // depend on which comes first.
  EXPECT_TRUE(server_->Close().Ok());
  client.join();
  EXPECT_EQ(waiting.status, 0) << waiting.head << waiting.body;
  // `Close` may be called only once, so the fixture is left no server to close again.
  server_.reset();
}

TEST_F(ServerTest, HoldWaitsForTheRequestsOnTheBridge) {
  Start();
  // `inside` reports that the switch has begun, and so that its lease is taken, before `Hold` is
  // called; `release` then keeps the switch there until the test lets it go.
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> switched{false};
  bridge_->OnSwitch([&] {
    inside.set_value();
    released.wait();
    switched = true;
  });
  Answer off;
  std::thread client([&] { off = curl(Url("/disable"), {"-H", kPass, "-X", "POST"}); });
  inside.get_future().wait();
  std::atomic<bool> held{false};
  bool switched_when_held = false;
  std::thread hold([&] {
    server_->Hold();
    // Read right after `Hold` returns: it is true only if `Hold` outlasted the callback, whose
    // last step sets `switched`.
    switched_when_held = switched;
    held = true;
  });
  // Holds whether the thread is waiting in `Hold` or has not got there yet; the proof of the wait
  // is `switched_when_held`.
  EXPECT_FALSE(held);
  release.set_value();
  hold.join();
  client.join();
  EXPECT_TRUE(switched_when_held);
  // `Hold` drops only the server's pointer to the bridge. The lease has its own, so the request
  // can still read the status and finish.
  EXPECT_EQ(off.status, 200) << off.body;
}

TEST_F(ServerTest, AToken) {
  Start("127.0.0.1:0", "s3cret");
  EXPECT_EQ(curl(Url("/status"), {"-H", kPass}).status, 403);
  // One character short of the token: a matching beginning is not enough.
  EXPECT_EQ(curl(Url("/status"), {"-H", "X-Quarnel-Control: s3cre"}).status, 403);
  EXPECT_EQ(curl(Url("/status"), {"-H", "X-Quarnel-Control: s3cret"}).status, 200);
}

TEST_F(ServerTest, IPv6LoopbackWithItsBracketedHost) {
  auto served = Serve("[::1]:0", bridge_, base::Logger::Discard());
  if (!served.Ok()) GTEST_SKIP() << "no IPv6 loopback here: " << served.Err().Text();
  server_ = std::move(served).Value();
  ASSERT_EQ(server_->Address().rfind("[::1]:", 0), 0u) << server_->Address();
  // The address keeps its brackets in both the URL and the Host. The helper's -g stops curl from
  // reading them as a range pattern.
  Answer a = curl(Url("/status"), {"-H", kPass});
  EXPECT_EQ(a.status, 200) << a.head << a.body;
  const std::string port = server_->Address().substr(server_->Address().rfind(':') + 1);
  EXPECT_EQ(curl(Url("/status"), {"-H", kPass, "-H", "Host: localhost:" + port}).status, 403);
}

TEST(ServeTest, AddressesThatAreRefusedBeforeAnythingListens) {
  auto bridge = std::make_shared<FakeBridge>();
  struct Case {
    const char* address;
    std::string error;
  };
  // The first four split into host and port and fail the loopback check, which names the host
  // without brackets, as "::" shows. The last four fail in the split itself.
  const std::vector<Case> cases = {
      {"localhost:47610", "the control channel only listens on loopback, not on localhost"},
      {"192.168.1.5:47610", "the control channel only listens on loopback, not on 192.168.1.5"},
      {"0.0.0.0:47610", "the control channel only listens on loopback, not on 0.0.0.0"},
      {"[::]:47610", "the control channel only listens on loopback, not on ::"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"::1:47610", "address ::1:47610: too many colons in address"},
      {"[::1:47610", "address [::1:47610: missing ']' in address"},
      {"[::1]:47]610", "address [::1]:47]610: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto served = Serve(c.address, bridge, base::Logger::Discard());
    ASSERT_FALSE(served.Ok()) << c.address;
    EXPECT_EQ(served.Err().Text(), c.error);
  }

  // A port already taken: the listen's own error.
  auto first = Serve("127.0.0.1:0", bridge, base::Logger::Discard());
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  // The first server's bound address has its real port, so this passes the loopback check and
  // fails at the listen.
  auto second = Serve((*first)->Address(), bridge, base::Logger::Discard());
  EXPECT_FALSE(second.Ok());
  EXPECT_TRUE((*first)->Close().Ok());
}

}  // namespace
}  // namespace quarnel::control
