/*
 * Runs the pages' handler chain with a fake hub over a loopback socket and checks what reaches the
 * hub and what is answered ahead of it. `Start` builds the API, gives it one allowed origin and
 * serves it guarded; `Send` makes a connection for each request and returns the raw answer. The
 * hub's routes report the method and the body size they read, so an answer tells whether the
 * request got through and whether its body was still whole.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "http/testing/http.h"
#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/listeners.h"
#include "lan/testing/api.h"
#include "support/ed25519.h"

namespace quarnel::lan {
namespace {

using http::test::RawClient;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a hub's handler saw of its request: the method and the body it read itself.
http::Response Saw(http::Request& req) {
  // The cap of 1048576 bytes is far above the 20000 of the largest body sent here, so a refusal
  // for size comes from the layer in front and not from this read.
  base::Result<std::string> body = req.ReadBody(1 << 20);
  return http::Response::With(
      200, "text/plain",
      req.Method() + " " +
          (body.Ok() ? std::to_string(body->size()) : "unread: " + body.Err().Text()));
}

// The pages' handler chain over real loopback sockets, with a hub whose four routes tell what
// they saw. The server-sent events route answers with a stream that reads its request only
// while streaming.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_->SetRoutes({
        {"/lan/v1/connection/websocket", Saw},
        {"/lan/v1/connection/http_stream", Saw},
        {"/lan/v1/emulation", Saw},
        {"/lan/v1/connection/sse",
         [](http::Request& req) {
           http::Response res;
           res.headers.Set("Content-Type", "text/event-stream");
           // Runs after the handler has returned, and holds the request by reference, so the
           // request must live until the stream ends. The size it reports is right only if the
           // command can still be read at that time.
           res.stream = [&req](http::ChunkWriter& w) {
             base::Result<std::string> body = req.ReadBody(1 << 20);
             return w.Write("data: " + std::to_string(body.Ok() ? body->size() : 0) + "\n\n");
           };
           return res;
         }},
    });
    Start(true);
  }
  void TearDown() override { server_.Close(); }

  void Start(bool with_hub) {
    // The old server goes first, with its threads joined, because its handler works on the `api_`
    // that is replaced below. On the first run there is no server and this does nothing.
    server_.Close();
    Config config;
    if (with_hub) config.hub = hub_;
    config.private_key = quarnel::testing::NewPairingKey();
    config.log = base::Logger::Discard();
    api_ = API::New(std::move(config));
    api_->SetAccess("", {"https://shop.example"});
    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.Ok());
    base::Result<Server> served = test::ServeGuarded(*api_, std::move(*listener));
    ASSERT_TRUE(served.Ok()) << served.Err().Text();
    server_ = std::move(*served);
  }

  // One request with `body`, sent as it is when `raw` (a chunked one, say).
  std::string Send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& extra = "", bool raw = false) {
    RawClient client(server_.Port());
    const std::string host = "127.0.0.1:" + std::to_string(server_.Port());
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra;
    // A raw body brings its own framing in `extra`; a length added here would contradict a chunked
    // one.
    if (!raw) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    client.Send(head + "\r\n" + body);
    return client.ReadResponse();
  }

  std::shared_ptr<test::FakeHub> hub_ = std::make_shared<test::FakeHub>();
  std::unique_ptr<API> api_;
  Server server_;
};

// A POST to the event stream, the HTTP stream or the emulation is read whole before the hub sees
// it, up to 16384 bytes. One byte more gives a plain 400 and no word from the hub.
TEST_F(LoopbackTest, StreamCommandsAreReadWholeFirst) {
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::string head;  // the answer begins with it
    std::string end;   // and ends with it
  };
  // The PUT and the WebSocket cases send 20000 bytes, over the limit, to show that it holds
  // neither for other methods nor for that route. The first case ends with the chunked framing of
  // the stream: the line break after the data, then the chunk of size 0.
  const Case cases[] = {
      {"a command of 16384 bytes", "POST", "/lan/v1/connection/sse", std::string(16384, 'c'),
       "HTTP/1.1 200 OK", "data: 16384\n\n\r\n0\r\n\r\n"},
      {"one byte more", "POST", "/lan/v1/connection/sse", std::string(16385, 'c'), refused,
       "the request did not arrive whole\n"},
      {"one byte more, streaming", "POST", "/lan/v1/connection/http_stream",
       std::string(16385, 'c'), refused, "the request did not arrive whole\n"},
      {"one byte more, emulation", "POST", "/lan/v1/emulation", std::string(16385, 'c'), refused,
       "the request did not arrive whole\n"},
      {"the emulation's command", "POST", "/lan/v1/emulation", "[{\"id\":1}]", "HTTP/1.1 200 OK",
       "POST 10"},
      {"other methods pass as they are", "PUT", "/lan/v1/emulation", std::string(20000, 'c'),
       "HTTP/1.1 200 OK", "PUT 20000"},
      {"the WebSocket route reads its own", "POST", "/lan/v1/connection/websocket",
       std::string(20000, 'c'), "HTTP/1.1 200 OK", "POST 20000"},
      {"a GET of the stream", "GET", "/lan/v1/connection/http_stream?cf_connect=x", "",
       "HTTP/1.1 200 OK", "GET 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Send(c.method, c.path, c.body);
    EXPECT_THAT(answer, StartsWith(c.head));
    EXPECT_THAT(answer, EndsWith(c.end));
    // Holds for the refusals too, so the header does not depend on the hub having answered.
    EXPECT_THAT(answer, HasSubstr("Vary: Origin"));
  }
  SCOPED_TRACE("a broken chunked command");
  // `zz` is not a hexadecimal chunk size, so the body breaks off at its start and gets the same
  // refusal as one too long.
  const std::string broken = Send("POST", "/lan/v1/connection/sse", "zz\r\nab\r\n",
                                  "Transfer-Encoding: chunked\r\nConnection: close\r\n", true);
  EXPECT_THAT(broken, StartsWith(refused));
}

// A foreign origin gets its 403 before the hub, and a listed one reaches it, as `POST 2` for the
// two bytes of `[]` shows. The test function handed to the hub is then called directly and must
// decide alike.
TEST_F(LoopbackTest, TheOriginLayerStandsInFrontAndTheHubHasTheSameTest) {
  const std::string foreign =
      Send("POST", "/lan/v1/emulation", "[]", "Origin: https://other.example\r\n");
  EXPECT_THAT(foreign, StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(foreign, HasSubstr("origin_not_allowed"));
  const std::string listed =
      Send("POST", "/lan/v1/emulation", "[]", "Origin: https://shop.example\r\n");
  EXPECT_THAT(listed, HasSubstr("Access-Control-Allow-Origin: https://shop.example"));
  EXPECT_THAT(listed, EndsWith("POST 2"));

  const OriginTest allow = hub_->AllowOrigin();
  ASSERT_TRUE(allow);
  test::PlainConnection conn(test::ArrivedAt("127.0.0.1:47611"));
  for (const auto& [origin, want] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"https://shop.example", true}, {"https://other.example", false}}) {
    SCOPED_TRACE(origin);
    http::Headers headers{{"Host", "127.0.0.1:47611"}};
    // The empty case sends no `Origin` header at all, which is what a client other than a browser
    // may do, and it is allowed.
    if (!origin.empty()) headers.Add("Origin", origin);
    test::NoBody body;
    http::Request req("GET", "/lan/v1/connection/websocket", 11, headers,
                      base::Context::Background(), conn, body);
    EXPECT_EQ(allow(req), want);
  }
}

// Ten hellos use up the burst and the eleventh is refused. Were the port part of the key, each
// connection would have a full bucket of its own and none would be refused. The requests must
// follow each other quickly, since tokens come back with time.
TEST_F(LoopbackTest, HellosAreCountedPerAddressWhateverThePort) {
  const std::string hello =
      "/lan/v1/hello?nonce=" + base::Base64Encode(std::string(32, 'n'), base::Base64::kUrlRaw);
  // Each from a connection of its own, so from a port of its own.
  for (int i = 0; i < 10; ++i) ASSERT_THAT(Send("GET", hello, ""), StartsWith("HTTP/1.1 200")) << i;
  const std::string refused = Send("GET", hello, "");
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 429"));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1\r\n"));
}

TEST_F(LoopbackTest, WithoutAHubThereAreNoHubRoutes) {
  // Replaces the server that `SetUp` started with the hub. The 404 then has the API's own text, so
  // the paths are unknown to it and not merely refused.
  Start(false);
  for (const std::string path : {"/lan/v1/connection/websocket", "/lan/v1/connection/sse",
                                 "/lan/v1/connection/http_stream", "/lan/v1/emulation"}) {
    SCOPED_TRACE(path);
    const std::string answer = Send("GET", path, "");
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 404"));
    EXPECT_THAT(answer, HasSubstr("the bridge has no such call"));
  }
}

}  // namespace
}  // namespace quarnel::lan
