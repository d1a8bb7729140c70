/*
 * Checks the connection gate by itself and then the whole path of a connection over real sockets:
 * gate, HTTP server, time limits, guard and route. The fixture builds one handler chain with
 * probing routes, and each test serves it on a port the system picks, with a gate and shortened
 * time limits of its own. Raw clients then send exact bytes and look at the answer, at whether the
 * connection was closed and at the gate's counts. Server threads and the test thread meet in the
 * `wait` route, through `waiting_` and `ended_` under `mu_`.
 */
#include "lan/listeners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <list>
#include <thread>

#include "base/mutex.h"
#include "http/testing/http.h"
#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/testing/api.h"
#include "support/eventually.h"
#include "support/log_lines.h"

namespace quarnel::lan {
namespace {

using namespace std::chrono_literals;
using http::test::RawClient;
using quarnel::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Get(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

TEST(GateTest, ReleasingTwiceLeavesTheGateOnce) {
  std::shared_ptr<Gate> gate = NewGate(3, 2);
  std::unique_ptr<http::Admission> a = gate->Admit("10.0.0.1");
  std::unique_ptr<http::Admission> b = gate->Admit("10.0.0.1");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(gate->Admit("10.0.0.1"), nullptr);
  std::unique_ptr<http::Admission> c = gate->Admit("10.0.0.2");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(gate->Admit("10.0.0.3"), nullptr);
  EXPECT_EQ(gate->Open(), 3);

  // `Admit` hands out the base type; the unchecked cast holds only as long as what it makes is a
  // `Counted`.
  auto& counted = static_cast<Counted&>(*a);
  counted.Release();
  counted.Release();
  // Destroying the admission releases it a third time. Had each release counted, the gate would
  // have gone from 3 to 0 instead of 2.
  a.reset();
  EXPECT_EQ(gate->Open(), 2);
  EXPECT_EQ(gate->OpenFrom("10.0.0.1"), 1);
  b.reset();
  c.reset();
  EXPECT_EQ(gate->Open(), 0);
  EXPECT_EQ(gate->OpenFrom("10.0.0.1"), 0);
  EXPECT_NE(gate->Admit("10.0.0.1"), nullptr);
}

// An owner may close a server it never started; `LoopbackTest::Start` does so on its first run.
TEST(ServerTest, NoServerHasNoPort) {
  Server none;
  EXPECT_EQ(none.Port(), 0);
  EXPECT_EQ(none.Addr(), "");
  none.Close();
}

// The pages' handler chain over real listeners: the guard, the split, a route of the test's
// own ("/lan/v1/probe", and "/lan/v1/body", which reads its body) and a front handler.
class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Hundreds of connections, with both of their ends in this process.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to 4096 or to the hard limit if that is lower, and never reduces it:
    // 1024 under a hard limit of 2048 becomes 2048. The test that fills the gate needs it, since
    // 512 connections with two ends each take 1024 descriptors before any other file.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);

    Config config;
    config.log = base::Logger::Discard();
    api_ = API::New(std::move(config));
    ApiTesting::Route(*api_, "/lan/v1/probe", "GET", [](http::Request& req) {
      return reply(200, [&](auto& w) { w.String(req.Info().endpoints.local_host); });
    });
    ApiTesting::Route(*api_, "/lan/v1/body", "POST", [](http::Request& req) {
      // Comes before the read, because it is that read whose deadline has to move on with each
      // byte.
      if (req.Header().Get("X-Patient") == "yes") Patient(req);
      base::Result<std::string> body = req.ReadBody(1 << 20);
      if (!body.Ok()) return problem(400, "invalid_body", body.Err().Text());
      return reply(200, [&](auto& w) { w.Int(static_cast<std::int64_t>(body->size())); });
    });
    ApiTesting::Route(*api_, "/lan/v1/wait", "GET", [this](http::Request& req) {
      base::MutexLock lock(mu_);
      waiting_ = true;
      cv_.notify_all();
      // The predicate is never true, so only the end of the request's context gets the route out
      // of here. `Wait` gives up `mu_` meanwhile, which lets the test see `waiting_`.
      req.Context().Wait(lock, cv_, [] { return false; });
      ended_ = req.Context().Err().Text();
      return reply(200, [](auto& w) { w.Null(); });
    });
    ApiTesting::Route(*api_, "/lan/v1/fail", "GET", [](http::Request&) -> http::Response {
      throw std::runtime_error("the route broke");
    });
    handler_ = api_->Guard(api_->HandlerWith(
        [](http::Request&) { return http::Response::With(200, "text/plain", "front"); }));
  }

  // Joins the request threads while the members they use still exist. Members are destroyed in
  // reverse order, so `cv_` and `mu_` would go before `servers_` and a running route could touch
  // them afterwards.
  void TearDown() override {
    for (Server& s : servers_) s.Close();
  }

  // Serves the handler on `listener` through `gate`; its port.
  int Start(http::Listener listener, std::shared_ptr<Gate> gate, Timing timing = {},
            std::optional<http::TlsConfig> tls = std::nullopt) {
    // The gate is put around the listener before TLS, so a connection counts from before its
    // handshake.
    Gated gated = gate->Listener(std::move(listener));
    if (tls) gated = Encrypted(std::move(gated), *tls);
    base::Result<Server> served =
        Serve(std::move(gated), handler_, quarnel::testing::LoggerTo(lines_), timing);
    EXPECT_TRUE(served.Ok()) << served.Err().Text();
    servers_.push_back(std::move(*served));
    return servers_.back().Port();
  }
  int StartOnLoopback(std::shared_ptr<Gate> gate, Timing timing = {}) {
    auto listener = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.Ok());
    return Start(std::move(*listener), std::move(gate), timing);
  }

  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::unique_ptr<API> api_;
  http::Handler handler_;
  std::list<Server> servers_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  bool waiting_ GUARDED_BY(mu_) = false;
  std::string ended_ GUARDED_BY(mu_);
};

// The system picks the IPv4 port and the IPv6 listener takes the same number, which works because
// each socket keeps to its own IP version.
TEST_F(ListenersTest, EveryIPv4AddressAndTheIPv6LoopbackShareOneGate) {
  std::shared_ptr<Gate> gate = NewGate(512, 64);
  auto v4 = Listen(0);
  ASSERT_TRUE(v4.Ok()) << v4.Err().Text();
  const int port = v4->Port();
  EXPECT_EQ(v4->Address(), "0.0.0.0:" + std::to_string(port));
  Start(std::move(*v4), gate);
  auto v6 = ListenLoopback6(port);
  ASSERT_TRUE(v6.Ok()) << v6.Err().Text();
  EXPECT_EQ(v6->Address(), "[::1]:" + std::to_string(port));
  Start(std::move(*v6), gate);
  EXPECT_EQ(servers_.front().Addr(), "0.0.0.0:" + std::to_string(port));

  const std::string p = std::to_string(port);
  RawClient four("127.0.0.1", port);
  four.Send(Get("/lan/v1/probe", "127.0.0.1:" + p));
  EXPECT_THAT(four.ReadResponse(), HasSubstr("\r\n\r\n\"127.0.0.1\"\n"));
  RawClient six("::1", port);
  six.Send(Get("/lan/v1/probe", "[::1]:" + p));
  EXPECT_THAT(six.ReadResponse(), HasSubstr("\r\n\r\n\"::1\"\n"));
  // Both clients are still in scope and their connections kept alive, so one from each listener
  // counts in the shared gate. The gate's key for IPv6 is the bare address, without brackets or
  // port.
  EXPECT_EQ(gate->Open(), 2);
  EXPECT_EQ(gate->OpenFrom("::1"), 1);
  // The same port cannot be had twice.
  EXPECT_FALSE(Listen(port).Ok());
}

TEST_F(ListenersTest, TheGateCapsConnectionsPerAddressAndInAll) {
  std::shared_ptr<Gate> gate = NewGate(512, 64);
  // Admitted connections that send nothing wait for their head as long as the test needs.
  const int port = StartOnLoopback(gate, Timing{.head = 10min});
  std::list<RawClient> open;
  const auto fill = [&](const std::string& from, int n) {
    for (int i = 0; i < n; ++i) open.emplace_back("127.0.0.1", port, http::test::RawClientOptions{.source = from});
  };
  // The head limit is 10 minutes here, so a close within 5 s can only be the gate's.
  const auto refused = [&](const std::string& from) {
    RawClient c("127.0.0.1", port, {.source = from});
    // Closed at once, without an answer, not after a head time-out.
    return c.ReadFor(5s).empty() && c.Closed();
  };
  fill("127.0.0.1", 64);
  // A client's connect can return before the server has accepted, so the count may lag behind and
  // has to be waited for.
  ASSERT_TRUE(Eventually([&] { return gate->Open() == 64; }));
  EXPECT_TRUE(refused("127.0.0.1"));
  EXPECT_EQ(gate->OpenFrom("127.0.0.1"), 64);

  // One leaves, and its place is free again.
  open.pop_front();
  ASSERT_TRUE(Eventually([&] { return gate->Open() == 63; }));
  RawClient again("127.0.0.1", port, {.source = "127.0.0.1"});
  again.Send(Get("/lan/v1/probe", "127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(again.ReadResponse(), StartsWith("HTTP/1.1 200 "));
  // Kept alive, this connection would hold the 64th place of its address, and the refill below
  // would be refused.
  again.Close();
  ASSERT_TRUE(Eventually([&] { return gate->Open() == 63; }));
  fill("127.0.0.1", 1);

  // Seven more addresses with 64 each add 448 to the 64 open, which makes exactly 512.
  for (int a = 2; a <= 8; ++a) fill("127.0.0." + std::to_string(a), 64);
  ASSERT_TRUE(Eventually([&] { return gate->Open() == 512; }));
  EXPECT_TRUE(refused("127.0.0.9"));
  EXPECT_TRUE(refused("127.0.0.2"));
  EXPECT_EQ(gate->Open(), 512);
  EXPECT_EQ(lines_->All(), "");
}

// The two sizes stand on either side of 16384 bytes. With a port of five digits the first head is
// 16262 bytes in all, while the padding of the second is over the limit by itself.
TEST_F(ListenersTest, TheHeadHasItsLimitsInSizeAndTime) {
  const int port = StartOnLoopback(NewGate(512, 64), Timing{.head = 300ms});
  const std::string host = "127.0.0.1:" + std::to_string(port);
  {
    RawClient c(port);
    c.Send("GET /lan/v1/probe HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(16200, 'x') +
           "\r\n\r\n");
    EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 200 "));
  }
  {
    RawClient c(port);
    c.Send("GET /lan/v1/probe HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(16400, 'x') +
           "\r\n\r\n");
    EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 431 "));
  }
  {
    // A head that stalls is cut at its deadline, with no answer.
    RawClient c(port);
    c.Send("GET /lan/v1/probe HTTP/1.1\r\nHo");
    EXPECT_EQ(c.ReadFor(10s), "");
    EXPECT_TRUE(c.Closed());
  }
}

// The prompt request's deadline stays at 300 ms, so it passes with about half the bytes there and
// the read fails into a 400. For the patient one each byte sets it 300 ms ahead again, and gaps of
// 100 ms never reach it, so all 8 bytes are read.
TEST_F(ListenersTest, ABodyMustKeepArrivingUnlessTheRequestIsPatient) {
  const int port = StartOnLoopback(NewGate(512, 64), Timing{.body = 300ms});
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (const bool patient : {false, true}) {
    SCOPED_TRACE(patient ? "patient" : "prompt");
    RawClient c(port);
    c.Send("POST /lan/v1/body HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 8\r\n" +
           (patient ? "X-Patient: yes\r\n" : "") + "\r\n");
    // A byte every 100 ms: 800 ms in all, longer than the body's window.
    for (int i = 0; i < 8; ++i) {
      c.Send("x");
      std::this_thread::sleep_for(100ms);
    }
    const std::string answer = c.ReadResponse();
    if (patient) {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
      EXPECT_THAT(answer, HasSubstr("\r\n\r\n8\n"));
    } else {
      EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 "));
      EXPECT_THAT(answer, HasSubstr("i/o timeout"));
    }
  }
}

TEST_F(ListenersTest, CloseEndsTheRequestsStillRunningAtOnce) {
  const int port = StartOnLoopback(NewGate(512, 64));
  RawClient c(port);
  c.Send(Get("/lan/v1/wait", "127.0.0.1:" + std::to_string(port)));
  {
    base::MutexLock lock(mu_);
    // Without this wait `Close` could come before the route runs, and there would be no running
    // request to end.
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&]() REQUIRES(mu_) { return waiting_; }));
  }
  // Called without `mu_`: the route must take it again to leave its wait, and `Close` joins the
  // route's thread.
  servers_.front().Close();
  base::MutexLock lock(mu_);
  // Already written, since the thread that sets it was joined; the text shows that the context was
  // cancelled and did not run out of time.
  EXPECT_EQ(ended_, "context canceled");
  EXPECT_TRUE(c.ClosedWithin(5s));
}

TEST_F(ListenersTest, TheServersLinesBecomeTheBridges) {
  const int port = StartOnLoopback(NewGate(512, 64));
  RawClient c(port);
  c.Send(Get("/lan/v1/fail", "127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(c.ClosedWithin(5s));
  // The line is written on a server thread and may come after the client sees the close, so it is
  // waited for before counting.
  ASSERT_TRUE(lines_->WaitFor("level=ERROR"));
  EXPECT_EQ(lines_->Count({"msg=\"a request from the shop's pages made the bridge's listener "
                           "fail; the request was dropped and the bridge goes on\"",
                           "fault=\"the route broke\""}),
            1)
      << lines_->All();
  // The listener goes on.
  RawClient next(port);
  next.Send(Get("/lan/v1/probe", "127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(next.ReadResponse(), StartsWith("HTTP/1.1 200 "));
}

}  // namespace
}  // namespace quarnel::lan
