#include "console/internal/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fakes/console/fake_console.h"
#include "http/testing/http.h"

namespace quarnel::console {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPiece = 48 * 1024;

// What a test's browser and its scripted console tell each other.
struct Meeting {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t browser_has = 0;  // body bytes the browser has read
  bool woken = false;           // a `Wake` came and was not yet answered
};

// A console's answer as the transport hands it over: `pieces` pieces of `body`, of `kPiece`
// bytes each but where `sizes` says otherwise, each followed by an empty piece (nothing more
// for now). Then, while `pause_until_browser_has` is not 0, a console that sends nothing more
// until the browser has read that many bytes (10 s at most), answering each `Wake` with an empty
// piece; then `failure`, when set, or the end.
class ScriptedAnswer final : public Answer {
 public:
  std::string body;
  std::vector<std::size_t> sizes;
  std::size_t pause_until_browser_has = 0;
  std::optional<base::Error> failure;
  Meeting* meeting = nullptr;
  std::size_t declared = 0;  // the length declared, where one is; 0: the body's

  // What happened, read once the relay has ended.
  std::optional<base::Error> sink_failed;
  bool paused_in_vain = false;  // the pause ended at its time limit

  base::Status Stream(const std::function<base::Status(std::string_view)>& sink) override {
    std::size_t at = 0;
    for (std::size_t i = 0; at < body.size(); ++i) {
      const std::size_t n = std::min(i < sizes.size() ? sizes[i] : kPiece, body.size() - at);
      if (base::Status s = sink(std::string_view(body).substr(at, n)); !s.Ok()) return failed(s);
      if (base::Status s = sink(std::string_view()); !s.Ok()) return failed(s);
      at += n;
    }
    if (pause_until_browser_has != 0) {
      std::unique_lock lock(meeting->mu);
      const auto until = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        if (!meeting->cv.wait_until(lock, until, [&] {
              return meeting->woken || meeting->browser_has >= pause_until_browser_has;
            })) {
          paused_in_vain = true;
          break;
        }
        if (!meeting->woken) break;
        meeting->woken = false;
        lock.unlock();
        if (base::Status s = sink(std::string_view()); !s.Ok()) return failed(s);
        lock.lock();
      }
    }
    if (failure) return *failure;
    return base::OkStatus();
  }
  void Wake() override {
    if (meeting == nullptr) return;
    std::lock_guard lock(meeting->mu);
    meeting->woken = true;
    meeting->cv.notify_all();
  }

 private:
  base::Status failed(const base::Status& s) {
    sink_failed = s.Err();
    return s;
  }
};

// One answer relayed from `answer` to a browser on loopback, with or without a declared
// length, read on the reading threads or not; the relay's result comes out of `relayed`.
struct Relayed {
  Relayed(ScriptedAnswer& answer, bool with_length, bool overlapped) {
    auto listener = http::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.Ok());
    auto served = http::Server::Serve(
        std::move(*listener),
        [&answer, with_length, overlapped, this](http::Request&) {
          http::Response res;
          if (with_length) {
            const std::size_t length = answer.declared != 0 ? answer.declared : answer.body.size();
            res.headers.Add("Content-Length", std::to_string(length));
          }
          res.close = true;
          res.stream = [&answer, overlapped, this](http::ChunkWriter& w) -> base::Status {
            Relay relay(w, nullptr, overlapped ? &readers : nullptr);
            const base::Status s = relay.Run(answer);
            result.set_value(s);
            return s;
          };
          return res;
        },
        {});
    EXPECT_TRUE(served.Ok());
    server = std::move(*served);
  }
  ~Relayed() { (void)server->Close(1s); }

  Readers readers{1};
  std::promise<base::Status> result;
  std::future<base::Status> relayed = result.get_future();
  std::unique_ptr<http::Server> server;
};

// The body the browser got out of `answer` (head and chunking taken off), or none.
std::optional<std::string> bodyOf(std::string answer, bool chunked) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  answer.erase(0, head_end + 4);
  return chunked ? http::test::Unchunked(answer) : answer;
}

struct Way {
  const char* what;
  bool with_length;
  bool overlapped;
};
constexpr Way kWays[] = {
    {"a declared length, read beside the writes", true, true},
    {"a chunked body, read beside the writes", false, true},
    {"a declared length, read between the writes", true, false},
    {"a chunked body, read between the writes", false, false},
};

// A body many times what the sockets hold, to a browser with a small window that begins to
// read late: the console is held back by the browser, and the body comes whole and in order.
TEST(RelayTest, ABodyReachesABrowserThatReadsLateWholeAndInOrder) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    ScriptedAnswer answer;
    answer.body = fakes::PatternBody(200 * kPiece);
    Relayed relayed(answer, way.with_length, way.overlapped);
    http::test::RawClient browser(relayed.server->Port(), {.receive_buffer = 4096});
    ASSERT_TRUE(browser.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(200ms);
    const std::optional<std::string> got = bodyOf(browser.ReadFor(60s), !way.with_length);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), answer.body.size());
    EXPECT_TRUE(*got == answer.body) << "the body came out of order or with bytes missing";
    ASSERT_EQ(relayed.relayed.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(relayed.relayed.get().Ok());
  }
}

// Bytes that came while the browser's side was busy with a whole piece, followed by a pause of
// the console, are not held back until the console goes on.
TEST(RelayTest, BytesGatheredWhileTheBrowserWasBusyGoOutWhenTheConsolePauses) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    Meeting meeting;
    ScriptedAnswer answer;
    answer.body = fakes::PatternBody(Relay::kGathered + 1000);
    answer.sizes = {Relay::kGathered, 1000};
    answer.pause_until_browser_has = answer.body.size();
    answer.meeting = &meeting;
    Relayed relayed(answer, way.with_length, way.overlapped);
    http::test::RawClient browser(relayed.server->Port());
    ASSERT_TRUE(browser.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_FALSE(browser.Head(10s).empty());
    // Chunk framing counts too, which only makes the pause end later.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (browser.Received().size() < answer.body.size() &&
           std::chrono::steady_clock::now() < until) {
      browser.Fill(100ms);
      std::lock_guard lock(meeting.mu);
      meeting.browser_has = browser.Received().size();
      meeting.cv.notify_all();
    }
    ASSERT_EQ(relayed.relayed.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(relayed.relayed.get().Ok());
    EXPECT_FALSE(answer.paused_in_vain) << "the last bytes waited for the console to go on";
  }
}

// A browser that goes away mid-body ends the reading of a console that goes on sending.
TEST(RelayTest, ABrowserThatGoesAwayEndsTheReading) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    ScriptedAnswer answer;
    answer.body = fakes::PatternBody(1000 * kPiece);
    Relayed relayed(answer, way.with_length, way.overlapped);
    {
      http::test::RawClient browser(relayed.server->Port());
      ASSERT_TRUE(browser.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_FALSE(browser.Head(10s).empty());
    }  // closed with bytes unread: the bridge's next writes fail
    ASSERT_EQ(relayed.relayed.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(relayed.relayed.get().Ok());
    EXPECT_TRUE(answer.sink_failed.has_value()) << "the console was read to its end";
  }
}

// A console that breaks off mid-body ends the relay with its failure, after the bytes before it.
TEST(RelayTest, AConsoleThatBreaksOffEndsTheRelayWithItsFailure) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    ScriptedAnswer answer;
    answer.body = fakes::PatternBody(3 * Relay::kGathered);
    answer.failure = base::Error("the console broke off");
    answer.declared = 4 * Relay::kGathered;
    Relayed relayed(answer, way.with_length, way.overlapped);
    http::test::RawClient browser(relayed.server->Port());
    ASSERT_TRUE(browser.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(relayed.relayed.wait_for(20s), std::future_status::ready);
    const base::Status s = relayed.relayed.get();
    ASSERT_FALSE(s.Ok());
    EXPECT_EQ(s.Err().Text(), "the console broke off");
    // The browser gets bytes from before the failure, in order, and then the cut.
    std::string got = browser.ReadFor(10s);
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
    got.erase(0, got.find("\r\n\r\n") + 4);
    if (way.with_length) {
      EXPECT_TRUE(answer.body.starts_with(got));
    } else {
      EXPECT_FALSE(http::test::Unchunked(got).has_value()) << "the chunked body was ended";
    }
    EXPECT_TRUE(browser.Closed());
  }
}

}  // namespace
}  // namespace quarnel::console
