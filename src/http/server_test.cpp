/*
 * Drives a real server through raw client sockets, so that the tests see the exact bytes on the
 * wire and the moment a connection ends. Most tests start a server with a small handler, send
 * hand-written requests and compare the answers. Handlers run on the server's connection threads,
 * so whatever they share with the test body is atomic or guarded by a mutex. Tests of closing and
 * cancelling first wait until the handler is known to be running, then act. Where time matters,
 * lower bounds lie a little under the configured limit and upper bounds well above it.
 */
#include "http/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "http/testing/http.h"
#include "support/temp_dir.h"

namespace quarnel::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// `extra` holds whole header lines, each with its own CRLF; the last "\r\n" ends the head. Left
// empty, the request has just the Host field.
std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// The length is taken from `body`, so the request is complete as built: "hello" declares 5.
std::string Post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

using ServerTest = test::ServedTest;

// Reflects what the server parsed, so that one substring can check method, target, body and header
// together. A request without a body shows "[]". The 1024 byte cap is what the body tests below
// measure against.
Response Echo(Request& req) {
  auto body = req.ReadBody(1024);
  if (!body.Ok()) {
    return Response::With(base::Is(body.Err(), ErrBodyTooLarge) ? 413 : 400, "text/plain",
                          body.Err().Text());
  }
  return Response::With(200, "text/plain",
                        req.Method() + " " + req.Target() + " [" + *body +
                            "] x=" + req.Header().Get("X-Test") +
                            " local=" + req.Info().endpoints.local_address +
                            " remote=" + req.Info().endpoints.remote_host);
}

// Covers the plain exchange, then two requests sent in one go, whose answers must come in order on
// the same connection.
TEST_F(ServerTest, ServesSeveralRequestsOnOneKeptAliveConnection) {
  Start(Echo);
  EXPECT_EQ(server_->Address(), "127.0.0.1:" + std::to_string(port()));
  test::RawClient c(port());
  c.Send(Get("/first", "X-Test: one\r\n"));
  const std::string first = c.ReadResponse();
  EXPECT_THAT(first, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(first, HasSubstr("GET /first [] x=one local=127.0.0.1:" + std::to_string(port()) +
                               " remote=127.0.0.1"));
  // Two pipelined requests, one with a body, on the same connection.
  c.Send(Post("/second", "hello") + Get("/third"));
  EXPECT_THAT(c.ReadResponse(), HasSubstr("POST /second [hello]"));
  EXPECT_THAT(c.ReadResponse(), HasSubstr("GET /third []"));
  EXPECT_FALSE(c.Closed());
}

// The GET is sent right behind the HEAD, so a body wrongly sent for the HEAD would stand between
// the two answers. The length is 8: seven characters of JSON and the newline.
TEST_F(ServerTest, HeadAnswersTheLengthWithoutTheBody) {
  Start([](Request&) { return Response::With(200, "application/json", "{\"a\":1}\n"); });
  test::RawClient c(port());
  c.Send("HEAD /status HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/status"));
  // Reads the raw bytes of both answers together, since it is their border that is checked.
  const std::string both = c.ReadFor(300ms);
  EXPECT_THAT(both, HasSubstr("Content-Length: 8\r\n\r\nHTTP/1.1 200 OK"));
  EXPECT_THAT(both, ::testing::EndsWith("\r\n\r\n{\"a\":1}\n"));
}

// The 2000 byte header field alone passes the limit of 1024. The server answers by itself and
// closes.
TEST_F(ServerTest, HeadLimitIsAnsweredWith431) {
  Start(Echo, Options{.max_header_bytes = 1024});
  test::RawClient c(port());
  c.Send(Get("/", "X-Big: " + std::string(2000, 'a') + "\r\n"));
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 431 "));
  EXPECT_TRUE(c.ClosedWithin(2s));
}

// The line has three words like a request line, but the last is no HTTP version.
TEST_F(ServerTest, MalformedRequestIsAnsweredWith400) {
  Start(Echo);
  test::RawClient c(port());
  c.Send("NOT A REQUEST\r\n\r\n");
  EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 400 "));
  EXPECT_TRUE(c.ClosedWithin(2s));
}

// Shows both ways `ReadBody` refuses: from the declared length before it reads anything, and by
// counting bytes when no length is declared.
TEST_F(ServerTest, BodyCapOfTheHandler) {
  Start(Echo);
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const std::string fits(1024, 'b');
  // Hex 400 is 1024, so the first chunk fills the cap exactly and the one-byte chunk makes 1025.
  // `ReadBody` asks for at most one byte past the cap, and that byte is what turns the answer into
  // a 413.
  const std::string chunked_over =
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("400\r\n") +
      fits + "\r\n1\r\nx\r\n0\r\n\r\n";
  const std::string chunked_fits =
      "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  // The 5000000 byte case sends no body at all: it gets its answer because the declared length is
  // compared first. A server that tried to read would wait for bytes that do not come.
  const Case cases[] = {
      {"exactly the cap", Post("/p", fits), "HTTP/1.1 200 "},
      {"one byte over", Post("/p", fits + "x"), "HTTP/1.1 413 "},
      {"declared length over the cap, body not sent",
       "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked, over", chunked_over, "HTTP/1.1 413 "},
      {"chunked, fits", chunked_fits, "POST /c [abc]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawClient client(port());
    client.Send(c.request);
    EXPECT_THAT(client.ReadResponse(), HasSubstr(c.answer));
  }
}

// The interim answer must come from the handler's first read, not from the arrival of the head.
TEST_F(ServerTest, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  Start([](Request& req) {
    if (req.Target() == "/read") return Echo(req);
    return Response::With(403, "text/plain", "no");
  });
  const std::string head = "Host: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  test::RawClient reads(port());
  reads.Send("POST /read HTTP/1.1\r\n" + head);
  // An exact match: the interim answer and nothing else, as the handler still waits for its four
  // bytes.
  EXPECT_EQ(reads.ReadFor(300ms), "HTTP/1.1 100 Continue\r\n\r\n");
  reads.Send("abcd");
  EXPECT_THAT(reads.ReadResponse(), HasSubstr("POST /read [abcd]"));

  // This handler does not read, so the 403 must be the first thing on the wire. The connection
  // then closes, because the announced body was neither asked for nor received.
  test::RawClient refused(port());
  refused.Send("POST /other HTTP/1.1\r\n" + head);
  const std::string answer = refused.ReadResponse();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 403 "));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
}

// The 5000 unread bytes must be dropped before the next head is parsed; otherwise the "z"s would
// be taken for the second request.
TEST_F(ServerTest, UnreadBodyIsSkippedAndKeepsTheConnection) {
  Start([](Request& req) { return Response::With(200, "text/plain", req.Target()); });
  test::RawClient c(port());
  c.Send(Post("/one", std::string(5000, 'z')) + Get("/two"));
  EXPECT_THAT(c.ReadResponse(), HasSubstr("/one"));
  EXPECT_THAT(c.ReadResponse(), HasSubstr("/two"));
}

// A client that stops sending is closed at the deadline for where it stopped, not before; other
// clients are served meanwhile.
TEST_F(ServerTest, HeadAndIdleDeadlinesCloseAConnectionThatSendsNoMore) {
  struct Case {
    std::string name;
    Options options;
    std::string sent;
    std::string answer;  // what comes before the close
  };
  const Case cases[] = {
      {"half a head, under the head deadline", Options{.head_timeout = 300ms},
       "GET /slow HTTP/1.1\r\nHost: te", ""},
      {"kept alive after an answer, under the idle deadline", Options{.idle_timeout = 300ms},
       Get("/"), "HTTP/1.1 200 "},
  };
  // Both cases use the same steps; an empty `answer` means that nothing is to be read before the
  // close.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(Echo, c.options);
    test::RawClient slow(port());
    slow.Send(c.sent);
    const auto start = std::chrono::steady_clock::now();
    if (!c.answer.empty()) {
      EXPECT_THAT(slow.ReadResponse(), StartsWith(c.answer));
    }
    // Served while `slow` is still open, which shows that a stalled client does not hold up the
    // others.
    test::RawClient quick(port());
    quick.Send(Get("/quick"));
    EXPECT_THAT(quick.ReadResponse(), HasSubstr("GET /quick"));
    EXPECT_TRUE(slow.ClosedWithin(5s));
    // The bound is 250 ms for a limit of 300 ms, because the server may have started its clock
    // before `start` was taken.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
}

// A body that trickles in 4 pieces 150 ms apart, 600 ms in all, under a 400 ms body deadline.
TEST_F(ServerTest, HandlerDeadlines) {
  struct Case {
    std::string name;
    std::function<void(Connection&)> steer;
    std::string answer;
  };
  // The pieces come at about 150, 300, 450 and 600 ms. The 400 ms deadline falls before the third;
  // rolled, it is met by each 150 ms gap; the 100 ms deadline passes before the first.
  const Case cases[] = {
      {"the body deadline cuts it", [](Connection&) {}, "timeout"},
      {"a rolling deadline lets it arrive", [](Connection& c) { c.RollReadDeadline(400ms); },
       "body=abcd"},
      {"a cleared deadline lets it arrive", [](Connection& c) { c.ClearReadDeadline(); },
       "body=abcd"},
      {"a nearer deadline cuts it",
       [](Connection& c) { c.SetReadDeadline(base::SteadyClock::now() + 100ms); }, "timeout"},
  };
  // The test thread swaps `steer` between cases while the handler reads it on a connection's
  // thread.
  std::mutex mu;
  std::function<void(Connection&)> steer;  // guarded by mu
  Start(
      [&](Request& req) {
        {
          std::lock_guard lock(mu);
          // Steered before the first read, so that the new deadline already governs it.
          steer(req.Conn());
        }
        auto body = req.ReadBody(100);
        if (!body.Ok()) {
          // Sent with status 200 even on a timeout: a read deadline does not stop the answer from
          // being written.
          return Response::With(200, "text/plain",
                                base::Is(body.Err(), ErrTimeout) ? "timeout" : body.Err().Text());
        }
        return Response::With(200, "text/plain", "body=" + *body);
      },
      Options{.body_timeout = 400ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      steer = c.steer;
    }
    test::RawClient client(port());
    // The head goes alone, so the handler is already waiting when the pieces arrive.
    client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n");
    for (char piece : std::string("abcd")) {
      std::this_thread::sleep_for(150ms);
      client.Send(std::string(1, piece));
    }
    EXPECT_THAT(client.ReadResponse(), HasSubstr(c.answer));
  }
}

// Admits one connection per remote address at a time and counts the releases.
struct OnePerAddress {
  // Holds one place in the gate and gives it back in the destructor, which runs when the server
  // lets go of the connection. It refers to the gate, which must outlive it.
  struct Held : Admission {
    explicit Held(OnePerAddress& g) : g(g) {}
    ~Held() override {
      base::MutexLock lock(g.mu);
      --g.open;
      ++g.released;
      g.cv.notify_all();
    }
    OnePerAddress& g;
  };
  // Called on the accepting thread, while `Held` may be destroyed on a connection's thread; hence
  // the lock. Null refuses the connection.
  std::unique_ptr<Admission> operator()(const Endpoints& ends) {
    base::MutexLock lock(mu);
    last_remote = ends.remote_host;
    if (open >= 1) return nullptr;
    ++open;
    return std::make_unique<Held>(*this);
  }
  // Waits (at most 10 s) until no admission is held.
  bool WaitForNoneOpen() {
    base::MutexLock lock(mu);
    return cv.wait_for(lock, 10s, [&]() REQUIRES(mu) { return open == 0; });
  }
  base::Mutex mu;
  std::condition_variable_any cv;  // an admission was released
  int open GUARDED_BY(mu) = 0;
  int released GUARDED_BY(mu) = 0;
  std::string last_remote GUARDED_BY(mu);
};

TEST_F(ServerTest, ConnectionGateRefusesAndReleases) {
  // Shared because the gate's condition variable cannot be copied, while a `std::function` must be
  // copyable. The lambda's pointer also keeps the gate alive for the admissions that refer to it.
  auto gate = std::make_shared<OnePerAddress>();
  Start(Echo, Options{.gate = [gate](const Endpoints& e) { return (*gate)(e); }});
  {
    test::RawClient first(port());
    first.Send(Get("/"));
    EXPECT_THAT(first.ReadResponse(), StartsWith("HTTP/1.1 200"));
    test::RawClient refused(port());
    refused.Send(Get("/"));
    // The refused client gets an end of stream without a byte, not even an error answer.
    EXPECT_EQ(refused.ReadFor(2s), "");
    EXPECT_TRUE(refused.Closed());
  }
  // Once the first connection is gone, its place is free again.
  ASSERT_TRUE(gate->WaitForNoneOpen());
  test::RawClient again(port());
  again.Send(Get("/"));
  EXPECT_THAT(again.ReadResponse(), StartsWith("HTTP/1.1 200"));
  base::MutexLock lock(gate->mu);
  // One release: the refused connection had no admission to give back, and `again` still holds its
  // own.
  EXPECT_EQ(gate->released, 1);
  EXPECT_EQ(gate->last_remote, "127.0.0.1");
}

// Checks the chunk framing, and that a graceful close ends the stream's context but lets the
// stream write its last chunk and finish its body.
TEST_F(ServerTest, StreamsChunksUntilTheServerCloses) {
  std::atomic<bool> ended{false};
  Start([&](Request& req) {
    Response res;
    res.headers.Set("Content-Type", "text/event-stream");
    // Copied into the stream, which runs after this handler has returned and must not refer to
    // `req`.
    base::Context ctx = req.Context();
    res.stream = [&ended, ctx](ChunkWriter& w) -> base::Status {
      QUARNEL_RETURN_IF_ERROR(w.Write("data: one\n\n"));
      QUARNEL_RETURN_IF_ERROR(w.Write("data: two\n\n"));
      // Returns early when the context ends, which for a stream is when the close begins;
      // otherwise the `Close` below would use up its two seconds and report a cut.
      ctx.SleepFor(std::chrono::hours(1));  // a long-lived stream, until the close
      ended = true;
      return w.Write("data: bye\n\n");
    };
    return res;
  });
  test::RawClient c(port());
  c.Send(Get("/events"));
  const std::string start = c.ReadFor(300ms);
  EXPECT_THAT(start, HasSubstr("Transfer-Encoding: chunked\r\n"));
  // Each event is 11 bytes, hex b: nine visible characters and spaces, and two newlines.
  EXPECT_THAT(start, HasSubstr("\r\nb\r\ndata: one\n\n\r\nb\r\ndata: two\n\n\r\n"));
  EXPECT_TRUE(server_->Close(2s).Ok());
  // Can be read without waiting, since `Close` has joined the stream's thread.
  EXPECT_TRUE(ended);
  const std::string rest = c.ReadFor(2s);
  // The last event comes in its own chunk, followed by the zero chunk that tells the client the
  // body is whole.
  EXPECT_EQ(rest, "b\r\ndata: bye\n\n\r\n0\r\n\r\n");
  EXPECT_TRUE(c.Closed());
}

// A stream of a declared length goes out unframed and keeps the connection; one that ends
// short of its length, or runs past it, is cut, and so is never taken for the whole body.
TEST_F(ServerTest, AStreamOfADeclaredLengthIsSentAsItIs) {
  // Six bytes are declared. "/whole" writes 3 + 3, "/short" stops after 3, and "/long" tries 3 + 4
  // = 7.
  Start([](Request& req) {
    Response res;
    res.headers.Set("Content-Length", "6");
    const std::string target = req.Target();
    res.stream = [target](ChunkWriter& w) -> base::Status {
      QUARNEL_RETURN_IF_ERROR(w.Write("abc"));
      if (target == "/short") return base::OkStatus();
      if (target == "/long") return w.Write("defg");
      return w.Write("def");
    };
    return res;
  });
  test::RawClient c(port());
  // The HEAD comes second on the same connection, so its answer also shows that the declared
  // length was met and the connection kept.
  c.Send(Get("/whole") + "HEAD /whole HTTP/1.1\r\nHost: test\r\n\r\n");
  const std::string whole = c.ReadFor(300ms);
  EXPECT_THAT(whole, Not(HasSubstr("chunked")));
  EXPECT_THAT(whole, HasSubstr("Content-Length: 6\r\n\r\nabcdef"));
  EXPECT_THAT(whole, ::testing::EndsWith("Content-Length: 6\r\n\r\n"));  // the HEAD's
  EXPECT_FALSE(c.Closed());
  for (const char* target : {"/short", "/long"}) {
    SCOPED_TRACE(target);
    test::RawClient cut(port());
    cut.Send(Get(target));
    const std::string got = cut.ReadFor(2s);
    // The same for both targets: the write that would run past the length is refused whole, so not
    // even the "def" that would still fit goes out.
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nabc"));
    EXPECT_TRUE(cut.Closed());
  }
}

// A file's bytes in a body, after bytes written before them: by the system under a declared
// length, read and framed in a chunked one; a file that ends before the bytes asked cuts the
// connection, so that the client never takes the body for whole.
TEST_F(ServerTest, AFilesBytesGoOutInTheirPlaceInTheBody) {
  quarnel::testing::TempDir dir("server-test");
  std::string content;
  // A pattern of 23 letters does not line up with buffers whose size is a power of two, so a piece
  // lost, repeated or swapped at a border changes the content.
  for (int i = 0; i < 300'000; ++i) content.push_back(static_cast<char>('a' + i % 23));
  {
    const int out = ::open(dir.File("f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::write(out, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(out);
  }
  const int file = ::open(dir.File("f").c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  // Starting past the file's beginning checks that the offset is honoured. It leaves 299995 bytes,
  // so the declared length is 299998 with the "abc" before them.
  constexpr std::int64_t kFrom = 5;
  const std::int64_t length = static_cast<std::int64_t>(content.size()) - kFrom;
  Start([&](Request& req) {
    Response res;
    const std::string target = req.Target();
    if (target != "/chunked") {
      // "/past" declares and asks for one byte more than the file holds; "/chunked" sets no length
      // and so gets chunked coding.
      res.headers.Set("Content-Length", std::to_string(3 + length + (target == "/past" ? 1 : 0)));
    }
    // With the connection closed after the answer, `ReadFor` meets the end of the stream instead
    // of waiting out its ten seconds.
    res.close = true;
    res.stream = [&, target](ChunkWriter& w) -> base::Status {
      QUARNEL_RETURN_IF_ERROR(w.Write("abc"));
      return w.WriteFile(file, kFrom, length + (target == "/past" ? 1 : 0));
    };
    return res;
  });
  const std::string expected = "abc" + content.substr(kFrom);

  test::RawClient declared(port());
  declared.Send(Get("/declared"));
  const std::string whole = declared.ReadFor(10s);
  ASSERT_TRUE(declared.Closed());
  ASSERT_NE(whole.find("\r\n\r\n"), std::string::npos);
  // Compared inside `EXPECT_TRUE`, so that a mismatch does not print 300000 bytes.
  EXPECT_TRUE(whole.substr(whole.find("\r\n\r\n") + 4) == expected);

  test::RawClient chunked(port());
  chunked.Send(Get("/chunked"));
  const std::string framed = chunked.ReadFor(10s);
  ASSERT_TRUE(chunked.Closed());
  EXPECT_THAT(framed, HasSubstr("Transfer-Encoding: chunked\r\n"));
  // The framing is taken off before comparing, since the sizes of the pieces are the server's
  // choice.
  const std::optional<std::string> body =
      test::Unchunked(framed.substr(framed.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body.has_value());
  EXPECT_TRUE(*body == expected);

  test::RawClient past(port());
  past.Send(Get("/past"));
  const std::string cut = past.ReadFor(10s);
  EXPECT_TRUE(past.Closed());
  EXPECT_TRUE(cut.substr(cut.find("\r\n\r\n") + 4) == expected);  // and no byte more
  ::close(file);
}

// After the grace, Close cuts what still runs and says so: the client sees its connection end.
TEST_F(ServerTest, HardCloseCutsWhatIsStillBusyAfterTheGrace) {
  // Set by the stream and waited for by the test, so that `Close` does not begin before the stream
  // runs.
  std::atomic<bool> streaming{false};
  const Handler endless_stream = [&](Request&) {
    Response res;
    res.stream = [&streaming](ChunkWriter& w) -> base::Status {
      streaming = true;
      streaming.notify_all();
      // The client reads nothing: the socket buffers fill and the write blocks.
      const std::string block(64 * 1024, 'x');
      for (;;) QUARNEL_RETURN_IF_ERROR(w.Write(block));
    };
    return res;
  };
  // `begin` brings the connection into its busy state; the steps after it are the same for each
  // case.
  struct Case {
    std::string name;
    Handler handler;
    Options options;
    // Sends its request and returns once the connection is busy on the server.
    std::function<void(test::RawClient&)> begin;
  };
  // The hour-long head deadline and the absent write deadline make sure that no timeout ends the
  // connection first.
  const Case cases[] = {
      {"a connection stuck in the middle of a head", Echo,
       Options{.head_timeout = std::chrono::hours(1)},
       [](test::RawClient& c) {
         // The half head arrives with a whole request; once that is answered the server reads
         // the half head, past any idle wait.
         c.Send(Get("/") + "GET / HTTP/1.1\r\nHo");
         EXPECT_THAT(c.ReadResponse(), StartsWith("HTTP/1.1 200 "));
       }},
      {"a stream whose client does not read", endless_stream, Options{},
       [&](test::RawClient& c) {
         c.Send(Get("/"));
         streaming.wait(false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.handler, c.options);
    test::RawClient client(port());
    c.begin(client);
    const auto start = std::chrono::steady_clock::now();
    // Nothing can finish within the grace, so this waits the full 300 ms, then cuts.
    const base::Status closed = server_->Close(300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(closed.Ok());
    EXPECT_THAT(closed.Text(), HasSubstr("1 connection(s) still busy after 300ms"));
    EXPECT_GE(took, 250ms);
    // Far below the hour of the head deadline: the server ended the wait itself.
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(client.ClosedWithin(5s));
  }
}

// A handler that waits on its request's context for a lock the test lets go, as a switch
// waits for a store that another request holds; "/idle" answers at once.
struct LockedStore {
  // Announces itself through `started`, then waits until the test sets `open` or the request's
  // context ends. The wait gives up `mu` meanwhile, so the test can take it. `outcome` is written
  // before `ended` is set, and both under `mu`, so whoever sees `ended` can read it.
  Response Handle(Request& req) {
    if (req.Target() == "/idle") return Response::With(200, "text/plain", "idle");
    base::MutexLock lock(mu);
    started = true;
    cv.notify_all();
    // True when `open` was set, false when the context ended first; the two become a 200 and a
    // 500.
    const bool got = req.Context().Wait(lock, cv, [&]() REQUIRES(mu) { return open; });
    outcome = got ? "switched" : req.Context().Err().Text();
    ended = true;
    cv.notify_all();
    return Response::With(got ? 200 : 500, "text/plain", outcome);
  }
  // Waits (at most 10 s) for the flag to be set.
  bool WaitFor(bool LockedStore::*flag) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return cv.wait_for(lock, 10s, [&]() REQUIRES(mu) { return this->*flag; });
  }
  // Needed between rounds, or `WaitFor` would be satisfied by the flags of the round before. Call
  // it when no handler is waiting on the store.
  void Reset() {
    base::MutexLock lock(mu);
    started = ended = open = false;
    outcome.clear();
  }

  base::Mutex mu;
  // Shared by the handler and the test, which wait for different flags; hence `notify_all`
  // throughout.
  std::condition_variable_any cv;
  bool started GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;
  bool open GUARDED_BY(mu) = false;
  std::string outcome GUARDED_BY(mu);
};

// The store outlives the server, which TearDown closes: a failed check leaves no handler
// waiting on a store that is gone.
class LockedStoreTest : public ServerTest {
 protected:
  LockedStore store;
};

// Nobody sets `open` here, so the handler can end just through its context.
TEST_F(LockedStoreTest, AClientThatGoesAwayEndsItsRequestsContext) {
  Start([&](Request& req) { return store.Handle(req); });
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the client resets the connection" : "the client closes it");
    store.Reset();
    test::RawClient c(port());
    c.Send(Get("/enable"));
    ASSERT_TRUE(store.WaitFor(&LockedStore::started));
    if (reset) {
      // Lingering on with a time of zero makes the close send a reset instead of an orderly end.
      const linger abort{1, 0};
      ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    c.Close();
    ASSERT_TRUE(store.WaitFor(&LockedStore::ended));
    // Held until the end of this round, and so released before `Reset` takes it again.
    base::MutexLock lock(store.mu);
    EXPECT_EQ(store.outcome, "context canceled");
  }
}

// A handler can look at its socket at once for a client that closed its side, before its
// request's context learns of it: here the request waits behind one that lasts until then.
TEST_F(ServerTest, AHandlerSeesAtOnceThatItsClientClosed) {
  Start([](Request& req) {
    if (req.Target() == "/until-closed") {
      // The wait needs a lock and a condition variable, but nobody notifies and the predicate
      // stays false: it returns when the context ends.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      (void)req.Context().Wait(lock, cv, [] { return false; });
    }
    return Response::With(200, "text/plain", req.Conn().PeerClosed() ? "closed" : "open");
  });
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "the client closed its side" : "the client waits for the answer");
    test::RawClient c(port());
    if (closes) {
      // Both requests are sent before the client closes its side, so the second is there to be
      // served once the first gives up.
      c.Send(Get("/until-closed") + Get("/look"));
      // Closes just the sending side; the client can still read both answers.
      ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
      EXPECT_THAT(c.ReadResponse(), HasSubstr("closed"));
    } else {
      c.Send(Get("/look"));
    }
    // The blank line before the word ties the match to the start of the body.
    EXPECT_THAT(c.ReadResponse(), HasSubstr(closes ? "\r\n\r\nclosed" : "\r\n\r\nopen"));
  }
}

// A request in flight when the close begins must finish normally, with its context still running,
// and then have its connection closed.
TEST_F(LockedStoreTest, CloseGivesARequestInFlightItsGrace) {
  Start([&](Request& req) { return store.Handle(req); });
  // Left open after its answer, this connection serves as a signal: the close ends it first.
  test::RawClient idle(port());
  idle.Send(Get("/idle"));
  EXPECT_THAT(idle.ReadResponse(), HasSubstr("idle"));
  test::RawClient busy(port());
  busy.Send(Get("/enable"));
  ASSERT_TRUE(store.WaitFor(&LockedStore::started));

  base::Status closed;
  // `Close` blocks until the busy request is done, so it needs a thread of its own. `closed` is
  // read after the join.
  std::thread closer([&] { closed = server_->Close(5s); });
  // The idle connection closing shows that Close has begun; the request in flight runs on.
  EXPECT_TRUE(idle.ClosedWithin(5s));
  {
    base::MutexLock lock(store.mu);
    // The beginning of the close has not ended this request's context.
    EXPECT_FALSE(store.ended);
    store.open = true;
    store.cv.notify_all();
  }
  closer.join();
  EXPECT_TRUE(closed.Ok()) << closed.Text();
  // Read after the server is gone: the answer waits in the client's socket.
  const std::string answer = busy.ReadResponse();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  // The answer was made during the close, so it announces that the connection ends.
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, HasSubstr("switched"));
  EXPECT_TRUE(busy.ClosedWithin(1s));
  // Nothing listens any more.
  EXPECT_THROW(test::RawClient{port()}, std::runtime_error);
}

TEST_F(LockedStoreTest, ARequestStillRunningAfterTheGraceIsCancelledAndCut) {
  Start([&](Request& req) { return store.Handle(req); });
  test::RawClient c(port());
  c.Send(Get("/enable"));
  ASSERT_TRUE(store.WaitFor(&LockedStore::started));
  // The store is left locked shut, so the 200 ms run out and the context is cancelled.
  const base::Status closed = server_->Close(200ms);
  EXPECT_THAT(closed.Text(), HasSubstr("1 connection(s) still busy after 200ms"));
  base::MutexLock lock(store.mu);
  // Needs no `WaitFor`: the handler's thread was joined inside `Close`.
  EXPECT_TRUE(store.ended);
  EXPECT_EQ(store.outcome, "context canceled");
}

// Cancelling the context given in the options ends the requests without closing the server.
TEST_F(LockedStoreTest, EndingTheBaseContextEndsTheRequestsAtOnce) {
  const base::Context base = base::Context::Background().WithCancel();
  Start([&](Request& req) { return store.Handle(req); }, Options{.context = base});
  test::RawClient c(port());
  c.Send(Get("/enable"));
  ASSERT_TRUE(store.WaitFor(&LockedStore::started));
  base.Cancel();
  ASSERT_TRUE(store.WaitFor(&LockedStore::ended));
  // The connection itself is not cut, so the handler's answer still reaches the client.
  EXPECT_THAT(c.ReadResponse(), HasSubstr("context canceled"));
}

TEST_F(ServerTest, MoreThanOneHostIsAnsweredWith400) {
  std::atomic<int> handled{0};
  Start([&](Request&) {
    ++handled;
    return Response::With(200, "text/plain", "ok");
  });
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  // The field name is compared without regard to case, and a repeated Host is refused even when
  // both values agree.
  const Case cases[] = {
      {"two Host fields", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nHost: other:1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"the second in other case, same value", "GET / HTTP/1.1\r\nHost: a\r\nhOST: a\r\n\r\n",
       "HTTP/1.1 400 "},
      {"one Host", Get("/"), "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawClient client(port());
    client.Send(c.request);
    EXPECT_THAT(client.ReadResponse(), StartsWith(c.answer));
  }
  // Just the request with one Host came through; the other two were answered before any handler.
  EXPECT_EQ(handled.load(), 1);
}

// A target that is not a path never reaches a handler: a handler that puts it after an origin
// would send the request to whatever host it names.
TEST_F(ServerTest, OnlyAPathReachesTheHandler) {
  std::atomic<int> handled{0};
  Start([&](Request&) {
    ++handled;
    return Response::With(200, "text/plain", "handled");
  });
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"user information before a host", Get("@127.0.0.1:1/x"), "HTTP/1.1 400 "},
      {"a bare word", Get("x"), "HTTP/1.1 400 "},
      {"absolute form", Get("http://other.example/x"), "HTTP/1.1 400 "},
      {"authority form", "CONNECT other.example:443 HTTP/1.1\r\nHost: other.example:443\r\n\r\n",
       "HTTP/1.1 400 "},
      {"an asterisk for another method", Get("*"), "HTTP/1.1 400 "},
      {"the server's own options", "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"a path", Get("/x"), "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawClient client(port());
    client.Send(c.request);
    const std::string got = client.ReadResponse();
    EXPECT_THAT(got, StartsWith(c.answer));
    // A refused target also ends the connection, unlike the two requests that get a 200.
    if (c.answer.starts_with("HTTP/1.1 400")) {
      EXPECT_TRUE(client.ClosedWithin(2s));
    }
  }
  // Only "/x" was handled; the server answered "OPTIONS *" itself.
  EXPECT_EQ(handled.load(), 1);
  // "OPTIONS *" keeps the connection for the next request.
  test::RawClient kept(port());
  kept.Send("OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n" + Get("/y"));
  EXPECT_THAT(kept.ReadResponse(), HasSubstr("Content-Length: 0\r\n"));
  EXPECT_THAT(kept.ReadResponse(), HasSubstr("handled"));
  EXPECT_EQ(handled.load(), 2);
}

// An exception in a handler costs its own connection and nothing more.
TEST_F(ServerTest, AFailingHandlerDropsItsRequestAndTheServerGoesOn) {
  Start(
      [](Request& req) -> Response {
        if (req.Target() == "/boom") throw std::runtime_error("boom");
        return Response::With(200, "text/plain", "fine");
      },
      Options{.messages = {.fault = "a handler failed"}});
  test::RawClient bad(port());
  bad.Send(Get("/boom"));
  // The client gets no answer at all, not even a 500.
  EXPECT_EQ(bad.ReadFor(2s), "");
  EXPECT_TRUE(bad.Closed());
  // The configured text becomes the message, and the exception's own text goes into `fault`.
  EXPECT_THAT(lines_->All(), HasSubstr("level=ERROR msg=\"a handler failed\" fault=boom"));
  test::RawClient good(port());
  good.Send(Get("/"));
  EXPECT_THAT(good.ReadResponse(), HasSubstr("fine"));
}

// Once taken over, the connection carries raw bytes, and the handler must write even the 101
// answer itself.
TEST_F(ServerTest, AHandlerCanTakeTheConnectionOver) {
  Start([](Request&) {
    Response res;
    res.take_over = [](RawConnection& raw) {
      (void)raw.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n");
      char buf[64];
      for (;;) {
        auto n = raw.ReadSome(std::span<char>(buf, sizeof buf));
        // Zero bytes means that the client closed its side. Returning ends the takeover, and the
        // server closes the connection.
        if (!n.Ok() || *n == 0) return;
        if (!raw.Write(std::string_view(buf, *n)).Ok()) return;
      }
    };
    return res;
  });
  test::RawClient c(port());
  // The first echoed bytes come in the same packet as the head.
  c.Send(Get("/echo", "Upgrade: echo\r\nConnection: Upgrade\r\n") + "ping");
  const std::string got = c.ReadFor(300ms);
  EXPECT_THAT(got, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  // "ping" had already been read along with the head, so it must be handed to the first `ReadSome`
  // and not be lost.
  EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\nping"));
  c.Send("pong");
  EXPECT_EQ(c.ReadFor(300ms), "pong");
}

TEST_F(ServerTest, AnotherThreadWakesOrCutsATakenOverConnection) {
  // The handler waits for input; each wake lets it write what another thread gave it, and the
  // connection goes on, bytes arriving later read as before.
  std::mutex mu;
  std::string outbox;
  // Points at the connection while `take_over` runs and is null otherwise; guarded by `mu`, like
  // `outbox`.
  RawConnection* taken = nullptr;
  std::condition_variable cv;
  Start([&](Request&) {
    Response res;
    res.take_over = [&](RawConnection& raw) {
      {
        std::lock_guard lock(mu);
        taken = &raw;
      }
      cv.notify_all();
      (void)raw.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n");
      char buf[64];
      for (;;) {
        auto n = raw.ReadSome(std::span<char>(buf, sizeof buf));
        // A wake is no failure of the connection: the handler sends what is waiting and reads on.
        if (!n.Ok() && base::Is(n.Err(), ErrWoken)) {
          std::string out;
          {
            std::lock_guard lock(mu);
            // Taken under the lock and written after it, so that a slow write does not hold up the
            // thread that fills `outbox`.
            out.swap(outbox);
          }
          if (!raw.Write(out).Ok()) break;
          continue;
        }
        if (!n.Ok() || *n == 0) break;
        if (!raw.Write(std::string_view(buf, *n)).Ok()) break;
      }
      // Cleared under the lock before `raw` goes away, so that the test, which uses the pointer
      // under the same lock, cannot reach a connection that has ended.
      std::lock_guard lock(mu);
      taken = nullptr;
    };
    return res;
  });
  test::RawClient c(port());
  c.Send(Get("/echo", "Upgrade: echo\r\nConnection: Upgrade\r\n"));
  EXPECT_THAT(c.ReadFor(300ms), StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  for (const char* pushed : {"first", "second"}) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return taken != nullptr; });
    // Filled before the wake and under the lock, so the woken handler finds the text there.
    outbox = pushed;
    taken->Wake();
    // Must come before the read: the handler needs `mu` to fetch the text, and nothing would
    // arrive while it is held.
    lock.unlock();
    EXPECT_EQ(c.ReadFor(300ms), pushed);
  }
  c.Send("echoed");
  EXPECT_EQ(c.ReadFor(300ms), "echoed");
  // A cut from another thread ends the connection.
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return taken != nullptr; });
    // The lock is released right after, which lets the handler leave its loop and clear `taken`.
    taken->Cut();
  }
  EXPECT_EQ(c.ReadFor(2s), "");
  EXPECT_TRUE(c.Closed());
}

TEST(ListenerTest, AddressesAsBound) {
  struct Case {
    std::string address;
    std::string prefix;
  };
  // Port 0 lets the system choose, so the expected address is put together from the port reported.
  for (const Case& c : {Case{"127.0.0.1:0", "127.0.0.1:"}, Case{"[::1]:0", "[::1]:"}}) {
    auto l = Listener::Listen(c.address);
    if (!l.Ok() && c.address.starts_with("[")) continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(l.Ok()) << l.Err().Text();
    EXPECT_GT(l->Port(), 0);
    EXPECT_EQ(l->Address(), c.prefix + std::to_string(l->Port()));
  }
  // In turn: a name instead of a literal address, no port, a port above 65535, and a bracket left
  // open.
  for (const char* bad : {"localhost:80", "127.0.0.1", "127.0.0.1:99999", "[::1:80"}) {
    EXPECT_FALSE(Listener::Listen(bad).Ok()) << bad;
  }
  auto taken = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.Ok());
  // `taken` still holds the port, so binding it a second time must fail, and the error names the
  // call that did.
  auto again = Listener::Listen("127.0.0.1:" + std::to_string(taken->Port()));
  ASSERT_FALSE(again.Ok());
  EXPECT_THAT(again.Err().Text(), HasSubstr("bind: address already in use"));
}

}  // namespace
}  // namespace quarnel::http
