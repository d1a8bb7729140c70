#include "console/internal/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/console/fake_console.h"
#include "http/testing/http.h"

namespace quarnel::console {
namespace {

constexpr std::size_t kPiece = 48 * 1024;
constexpr int kPieces = 200;  // more than a loopback send buffer grows to (4 MiB by default)

struct Streamed {
  std::mutex mu;
  std::condition_variable cv;
  bool waited = false;  // the relay kept bytes the browser's socket did not take
  int writes_whole = 0;
};

// The answer's body of `pieces` as one text.
std::string bodyOf(const std::string& pattern) { return pattern.substr(0, kPiece * kPieces); }

// Serves one answer relayed piece by piece, with or without a declared length, to a reader
// that starts reading only once the relay has kept bytes back (or, where the relay cannot
// write without waiting, at once). The body must come whole and in order.
void relayTo(bool with_length) {
  const std::string body = bodyOf(fakes::PatternBody(kPiece * kPieces));
  Streamed streamed;
  auto listener = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.Ok());
  auto server =
      http::Server::Serve(std::move(*listener),
                          [&](http::Request&) {
                            http::Response res;
                            if (with_length)
                              res.headers.Add("Content-Length", std::to_string(body.size()));
                            res.headers.Add("Connection", "close");
                            res.close = true;
                            res.stream = [&](http::ChunkWriter& w) -> base::Status {
                              Relay relay(w, nullptr);
                              for (int i = 0; i < kPieces; ++i) {
                                QUARNEL_RETURN_IF_ERROR(relay.Add(std::string_view(body).substr(
                                    static_cast<std::size_t>(i) * kPiece, kPiece)));
                                if (relay.Waiting() >= 0) {
                                  std::lock_guard lock(streamed.mu);
                                  streamed.waited = true;
                                  streamed.cv.notify_all();
                                }
                                QUARNEL_RETURN_IF_ERROR(relay.Add(std::string_view()));
                              }
                              return relay.Finish();
                            };
                            return res;
                          },
                          {});
  ASSERT_TRUE(server.Ok());
  // A small receive buffer, and no reads until the relay has kept bytes back.
  http::test::RawClient reader((*server)->Port(), {.receive_buffer = 4096});
  ASSERT_TRUE(reader.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  if (with_length) {
    std::unique_lock lock(streamed.mu);
    ASSERT_TRUE(streamed.cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return streamed.waited;
    })) << "the relay never kept bytes back";
  }
  const std::string got = reader.ReadFor(std::chrono::seconds(60));
  const std::size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string received = got.substr(head_end + 4);
  if (!with_length) {
    const std::optional<std::string> plain = http::test::Unchunked(received);
    ASSERT_TRUE(plain.has_value());
    received = *plain;
  }
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body) << "the body came out of order or with bytes missing";
  (void)(*server)->Close(std::chrono::seconds(1));
}

TEST(RelayTest, AWholeBodyInOrderThroughABrowserThatReadsLate) { relayTo(true); }

TEST(RelayTest, AChunkedBodyGoesOutGatheredAndWhole) { relayTo(false); }

}  // namespace
}  // namespace quarnel::console
