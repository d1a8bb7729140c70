/*
 * Runs the HTTP client against a real server on loopback, so that libcurl, the handle pool and TLS
 * all take part. Each test gives Start a handler, builds a URL from the port then in use, calls Do
 * and compares the answer or the error. Do blocks the test's thread while the handler runs on
 * another, so state that both touch is an atomic, a semaphore or under a mutex. Tables that share
 * one client also show that its pooled handle serves the next exchange.
 */
#include "http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <semaphore>
#include <thread>

#include "http/server.h"
#include "http/testing/http.h"

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The client against the real server core on loopback.
class ClientTest : public test::ServedTest {
 protected:
  // The port is read at the time of the call, so tests call this after Start.
  std::string Url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
};

TEST_F(ClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  std::mutex mu;
  std::vector<std::string> remotes;
  Start([&](Request& req) {
    {
      std::lock_guard lock(mu);
      remotes.push_back(req.Info().endpoints.remote_address);
    }
    auto body = req.ReadBody(1 << 20);
    // The handler echoes what it received, so one string comparison covers the method, the target,
    // the Authorization field and the body.
    Response res = Response::With(201, "text/plain",
                                  req.Method() + " " + req.Target() + " auth=" +
                                      req.Header().Get("Authorization") + " [" + *body + "]");
    res.headers.Add("X-Many", "1");
    res.headers.Add("X-Many", "2");
    return res;
  });
  // One client for all the cases: the pool belongs to the client, so a new one for each case would
  // open a new connection each time.
  Client client;
  struct Case {
    ClientRequest request;
    std::string body;
  };
  // The POST without a body must still go out as a request with an empty one. The HEAD answer
  // carries the handler's status and fields but no body, so nothing is expected there.
  const Case cases[] = {
      {{.method = "POST",
        .url = Url("/in"),
        .headers = {{"Authorization", "Bearer t"}},
        .body = "{\"a\":1}"},
       "POST /in auth=Bearer t [{\"a\":1}]"},
      {{.method = "POST", .url = Url("/empty")}, "POST /empty auth= []"},
      {{.method = "GET", .url = Url("/q?x=1")}, "GET /q?x=1 auth= []"},
      {{.method = "DELETE", .url = Url("/gone")}, "DELETE /gone auth= []"},
      {{.method = "HEAD", .url = Url("/h")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    auto res = client.Do(base::Context::Background(), c.request);
    ASSERT_TRUE(res.Ok()) << res.Err().Text();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, c.body);
    EXPECT_FALSE(res->truncated);
    // Repeated fields stay separate values in the order the server added them.
    EXPECT_EQ(res->headers.Values("X-Many"), (std::vector<std::string>{"1", "2"}));
  }
  // One kept-alive connection served them all.
  std::lock_guard lock(mu);
  ASSERT_EQ(remotes.size(), 5u);
  EXPECT_EQ(std::count(remotes.begin(), remotes.end(), remotes[0]), 5);
}

TEST_F(ClientTest, ABodyHasOnlyTheContentTypeTheCallerNames) {
  Start([](Request& req) {
    return Response::With(200, "text/plain", "[" + req.Header().Get("Content-Type") + "]");
  });
  Client client;
  // The client passes libcurl a bare "Content-Type:" line to suppress the form type it would add
  // by itself; the handler then finds no value and answers "[]".
  auto bare = client.Do(base::Context::Background(), {.method = "POST", .url = Url("/s")});
  ASSERT_TRUE(bare.Ok()) << bare.Err().Text();
  EXPECT_EQ(bare->body, "[]");
  auto named =
      client.Do(base::Context::Background(), {.method = "POST",
                                              .url = Url("/s"),
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = "{}"});
  ASSERT_TRUE(named.Ok()) << named.Err().Text();
  EXPECT_EQ(named->body, "[application/json]");
}

TEST_F(ClientTest, SendsItsUserAgentUnlessTheRequestNamesOne) {
  Start([](Request& req) {
    const Headers& h = req.Header();
    // Has tells a missing field from an empty one: "none" means that no User-Agent was sent at
    // all, while an empty value would show as "[]".
    return Response::With(200, "text/plain",
                          h.Has("User-Agent") ? "[" + h.Get("User-Agent") + "]" : "none");
  });
  struct Case {
    std::string name;
    ClientOptions options;
    Headers headers;
    std::string sent;
  };
  // The first row spells out base::kVersion, so it has to change together with that constant.
  const std::vector<Case> cases = {
      {"the default", {}, {}, "[quarnel/0.5.1]"},
      {"the client's own", {.user_agent = "probe/2"}, {}, "[probe/2]"},
      {"none", {.user_agent = ""}, {}, "none"},
      {"the request's own", {}, {{"User-Agent", "page/1"}}, "[page/1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.options);
    auto res = client.Do(base::Context::Background(), {.url = Url("/ua"), .headers = c.headers});
    ASSERT_TRUE(res.Ok()) << res.Err().Text();
    EXPECT_EQ(res->body, c.sent);
  }
}

TEST_F(ClientTest, ConnectsDirectlyUnlessToldToTakeTheEnvironmentsProxy) {
  Start([](Request& req) { return Response::With(200, "text/plain", "direct " + req.Target()); });
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);  // nothing listens there
  // The client sets an empty proxy, which makes libcurl ignore the environment, so this one
  // reaches the server while the next tries the dead port.
  auto direct = Client().Do(base::Context::Background(), {.url = Url("/x")});
  auto proxied =
      Client({.proxy_from_environment = true}).Do(base::Context::Background(), {.url = Url("/x")});
  ::unsetenv("http_proxy");
  // The checks wait until the variable is unset: a failing ASSERT returns from the test at once
  // and would otherwise leave the proxy set for later tests.
  ASSERT_TRUE(direct.Ok()) << direct.Err().Text();
  EXPECT_EQ(direct->body, "direct /x");
  EXPECT_FALSE(proxied.Ok());
}

TEST_F(ClientTest, NeverFollowsARedirect) {
  std::atomic<int> calls{0};
  Start([&](Request&) {
    ++calls;
    Response res = Response::With(302, "text/plain", "moved");
    res.headers.Set("Location", "/elsewhere");
    return res;
  });
  auto res = Client().Do(base::Context::Background(), {.url = Url("/here")});
  ASSERT_TRUE(res.Ok()) << res.Err().Text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->headers.Get("Location"), "/elsewhere");
  EXPECT_EQ(res->body, "moved");
  // A followed redirect would have come back to this same handler and made the count 2.
  EXPECT_EQ(calls, 1);
}

TEST_F(ClientTest, RetryAfterAndDateAreReadable) {
  Start([](Request&) {
    Response res = Response::With(503, "application/json", "{\"error\":\"busy\"}");
    res.headers.Set("Retry-After", "120");
    res.headers.Set("Date", "Tue, 15 Dec 2026 07:00:00 GMT");
    return res;
  });
  auto res = Client().Do(base::Context::Background(), {.url = Url("/sync")});
  ASSERT_TRUE(res.Ok()) << res.Err().Text();
  EXPECT_EQ(res->status, 503);
  // The server set "Retry-After"; field names match without regard to case.
  EXPECT_EQ(res->headers.Get("retry-after"), "120");
  EXPECT_EQ(res->headers.Get("Date"), "Tue, 15 Dec 2026 07:00:00 GMT");
}

TEST_F(ClientTest, KeepsAtMostTheBodyCap) {
  Start([](Request& req) {
    // The path names the size of the answer: "/1001" gives 1001 bytes.
    const std::size_t size = std::stoul(req.Target().substr(1));
    return Response::With(200, "application/octet-stream", std::string(size, 'x'));
  });
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool truncated;
  };
  // A body exactly as long as the cap is not cut; one byte more is, and 1000 of its 1001 bytes are
  // kept. The 5 MiB body arrives in many pieces, so the cap has to hold over their sum and not for
  // each alone.
  const Case cases[] = {
      {1000, 1000, false}, {1001, 1000, true}, {0, 0, false}, {5 << 20, 1 << 20, true}};
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " under a cap of " + std::to_string(c.cap));
    auto res = client.Do(base::Context::Background(),
                         {.url = Url("/" + std::to_string(c.size)), .max_body_bytes = c.cap});
    // A cut body is still an answer: the write callback stops libcurl with a write error, which Do
    // accepts when `truncated` is set.
    ASSERT_TRUE(res.Ok()) << res.Err().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->truncated, c.truncated);
    EXPECT_EQ(res->body.size(), std::min(c.size, c.cap));
  }
}

TEST_F(ClientTest, HandsTheBodyToItsSinkUnderTheCap) {
  Start([](Request& req) {
    const std::size_t size = std::stoul(req.Target().substr(1));
    // The size 404 doubles as the status, to show that the sink is given the answer's real status
    // and not a fixed 200.
    return Response::With(size == 404 ? 404 : 200, "application/octet-stream",
                          std::string(size, 'x'));
  });
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool stop;  // the sink says no more after its first piece
    std::size_t handed;
    bool truncated;
    int status;
  };
  const Case cases[] = {
      {3 << 20, 4 << 20, false, 3 << 20, false, 200},
      {3 << 20, (3 << 20) - 1, false, (3 << 20) - 1, true, 200},
      {404, 1000, false, 404, false, 404},
      {3 << 20, 4 << 20, true, 0, true, 200},  // `handed` checked as "less than the whole"
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " under a cap of " + std::to_string(c.cap));
    std::size_t handed = 0;
    int seen_status = 0;
    ClientRequest request{.url = Url("/" + std::to_string(c.size)), .max_body_bytes = c.cap};
    // Do calls the sink on this thread before it returns, so capturing the locals by reference is
    // enough.
    request.body_to = [&](int status, std::string_view piece) {
      seen_status = status;
      handed += piece.size();
      return !c.stop;
    };
    auto res = client.Do(base::Context::Background(), request);
    ASSERT_TRUE(res.Ok()) << res.Err().Text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(seen_status, c.status);
    EXPECT_EQ(res->truncated, c.truncated);
    EXPECT_TRUE(res->body.empty());
    // How much the first piece holds is up to libcurl, so a stopped transfer has only an upper
    // bound.
    if (c.stop) {
      EXPECT_LT(handed, c.size);
    } else {
      EXPECT_EQ(handed, c.handed);
    }
  }
}

TEST_F(ClientTest, EndsWhenCancelledOrOutOfTime) {
  std::counting_semaphore<> arrived{0};  // a request reached the handler
  Start([&](Request& req) {
    arrived.release();
    req.Context().SleepFor(10s);  // answers only when the server closes
    return Response::With(200, "text/plain", "late");
  });
  const Client client;
  struct Case {
    std::string name;
    // A function rather than a ready context, so that the 150 ms deadline starts with its own case
    // and not when the table is built. The thread is passed in because it must outlive the call
    // that starts it.
    std::function<base::Context(std::jthread&)> ctx;
    base::Duration timeout;
    const base::Error* want;
  };
  const base::Context bg = base::Context::Background();
  // The cancelled case has to come first: the other cases release `arrived` too and nothing
  // acquires it for them, so a leftover count would let the canceller act before its own request
  // arrived. A time-out of 0s falls back to the client's 30 seconds, so in the second case the
  // context's shorter deadline is what binds.
  const Case cases[] = {
      {"cancelled mid-request",
       [&](std::jthread& canceller) {
         base::Context ctx = bg.WithCancel();
         // Waiting for the handler puts the cancellation in the middle of the exchange; an earlier
         // one could end in Do's first check, before anything is sent.
         canceller = std::jthread([ctx, &arrived] {
           arrived.acquire();
           ctx.Cancel();
         });
         return ctx;
       },
       0s, &base::ErrCanceled},
      {"the context's deadline", [&](std::jthread&) { return bg.WithTimeout(150ms); }, 0s,
       &base::ErrDeadlineExceeded},
      {"the exchange's time-out", [&](std::jthread&) { return bg; }, 150ms, &ErrTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // Joined at the end of each round, while `arrived` still exists.
    std::jthread canceller;
    auto res = client.Do(c.ctx(canceller), {.url = Url("/slow"), .timeout = c.timeout});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res.Ok());
    EXPECT_TRUE(base::Is(res.Err(), *c.want)) << res.Err().Text();
    EXPECT_THAT(res.Err().Text(), HasSubstr("GET " + Url("/slow") + ": "));
    // Well below the handler's 10 seconds, so the exchange cannot have ended by waiting for the
    // answer.
    EXPECT_LT(took, 2s);
  }
  // A deadline already passed is caught before Do takes a handle from the pool.
  auto done = client.Do(bg.WithTimeout(-1s), {.url = Url("/slow")});
  ASSERT_FALSE(done.Ok());
  EXPECT_TRUE(base::Is(done.Err(), base::ErrDeadlineExceeded));
}

TEST_F(ClientTest, AFailedConnectionIsAnError) {
  Start([](Request&) { return Response{}; });
  // Taken while the server still runs; once it is closed, nothing listens on this port.
  const std::string url = Url("/");
  ASSERT_TRUE(server_->Close(1s).Ok());
  auto res = Client().Do(base::Context::Background(), {.url = url});
  ASSERT_FALSE(res.Ok());
  EXPECT_THAT(res.Err().Text(), HasSubstr("GET " + url + ": "));
}

TEST_F(ClientTest, MutualTlsWithAnAuthorityOfItsOwn) {
  test::TestAuthority ca;
  const auto server_leaf = ca.Issue("127.0.0.1", {"localhost"});
  const auto client_leaf = ca.Issue("sibling", {}, /*client=*/true);
  auto server_cert = Certificate::FromPem(server_leaf.cert_pem, server_leaf.key_pem);
  ASSERT_TRUE(server_cert.Ok());
  auto tls = std::make_shared<TlsConfig>();
  tls->certificate = [cert = *server_cert](const TlsHello&) { return cert; };
  const Bytes expected = test::DerOfPem(client_leaf.cert_pem);
  // The chain starts with the client's own certificate, and its DER bytes must equal the issued
  // ones; being signed by the same authority is not enough.
  tls->verify_client = [expected](const std::vector<Bytes>& chain) -> base::Status {
    if (chain.empty() || chain[0] != expected) return base::Error("not a sibling's");
    return base::OkStatus();
  };
  Start(
      [expected](Request& req) {
        // The handler compares the certificate again, to show that the request carries it as well
        // as the handshake.
        const auto& sent = req.Info().peer_certificates;
        return Response::With(200, "text/plain",
                              !sent.empty() && sent[0] == expected ? "sibling" : "other");
      },
      {.tls = tls});
  // The server's certificate names "localhost"; the URL's host is resolved to this listener.
  const std::string url = "https://localhost:" + std::to_string(server_->Port()) + "/peer";
  const ClientTls both{ca.RootPem(), client_leaf.cert_pem, client_leaf.key_pem};
  auto ok = Client({.tls = both}).Do(base::Context::Background(), {.url = url});
  ASSERT_TRUE(ok.Ok()) << ok.Err().Text();
  EXPECT_EQ(ok->body, "sibling");

  struct Case {
    std::string name;
    ClientTls tls;
  };
  // In the first case the client refuses the server, since an empty `ca_pem` leaves the system's
  // roots in force. In the second it trusts the server but presents no certificate, and the server
  // refuses.
  const Case refused[] = {
      {"the system's roots do not know this authority",
       {"", client_leaf.cert_pem, client_leaf.key_pem}},
      {"no client certificate", {ca.RootPem(), "", ""}},
  };
  for (const Case& c : refused) {
    auto res = Client({.tls = c.tls}).Do(base::Context::Background(), {.url = url});
    EXPECT_FALSE(res.Ok()) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::http
