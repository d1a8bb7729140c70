/*
 * Runs a hub behind a real HTTP server on the loopback address and judges it mostly by the JSON,
 * status and close codes that its pages receive. The server looks up the current routes on each
 * request, so a test can close the hub and start another while the server and its port stay the
 * same. The hub's two clocks are the real ones plus an adjustable skew, which lets tests of age
 * pass minutes without waiting. Pages come and go on other threads, so their number is awaited
 * rather than read once.
 */
#include "hub/hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "base/json_read.h"
#include "hub/internal/seat.h"
#include "hub/testing/page.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "token/token.h"

namespace quarnel::hub {

// Reaches the hub's token check.
class HubTestPeer {
 public:
  // Gives the reason for a refusal as the hub words it, where a page would only get a code.
  static base::Result<Claims> Read(const Hub& hub, std::string_view token) {
    return hub.read(token);
  }
  // With the hub's own key a test can sign tokens that pass the signature check and fail a later
  // one.
  static base::Bytes Key(const Hub& hub) { return hub.state_->key; }
};

namespace {

namespace json = boost::json;
using test::StreamPage;
using test::WsPage;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// No message and text that is not JSON both become null, so a test fails at its own check of the
// value rather than on an empty optional.
json::value parse(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto v = base::ParseJson(*text);
  return v.Ok() ? *v : json::value(nullptr);
}

// Builds the first command of a page, with id 1. The `subs` text goes in as it is and must be a
// JSON object from channel to epoch and offset; left empty, the page asks for no recovery.
std::string connectCommand(std::string_view token, std::string_view subs = "") {
  std::string cmd = "{\"id\":1,\"connect\":{\"token\":\"" + std::string(token) + "\"";
  if (!subs.empty()) cmd += ",\"subs\":" + std::string(subs);
  return cmd + "}}";
}

// The envelope of a publication push, or null.
json::value envelopeOf(const json::value& push) {
  const json::value* pub = push.is_object() ? push.as_object().if_contains("push") : nullptr;
  if (pub == nullptr || !pub->as_object().contains("pub")) return nullptr;
  return pub->at("pub").at("data");
}

// Zero means that the message was no disconnect push.
int disconnectCode(const json::value& push) {
  const json::value* p = push.is_object() ? push.as_object().if_contains("push") : nullptr;
  if (p == nullptr || !p->as_object().contains("disconnect")) return 0;
  return static_cast<int>(p->at("disconnect").at("code").as_int64());
}

// The disconnect push as `{"code":C,"reason":R}`, or what came instead.
std::string disconnectOf(const json::value& push) {
  // Anything other than a disconnect is returned whole, so a failed comparison prints what the
  // page really got.
  const json::value* p = push.is_object() ? push.as_object().if_contains("push") : nullptr;
  if (p == nullptr || !p->as_object().contains("disconnect")) return json::serialize(push);
  return json::serialize(p->at("disconnect"));
}

// The hub starts before the server, so the routes are there for the first request. A test that
// restarts closes the hub itself and then calls startHub.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    startHub();
    auto listener = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.Ok());
    auto server = http::Server::Serve(
        std::move(*listener),
        [this](http::Request& req) {
          http::Handler h;
          {
            // The lock covers only the lookup, and the handler is copied out. A connection's
            // handler may run for long, and startHub needs the same mutex to put in the new
            // routes.
            std::lock_guard lock(mu_);
            auto it = routes_.find(req.Target().substr(0, req.Target().find('?')));
            if (it != routes_.end()) h = it->second;
          }
          if (!h) return http::Response::With(404, "text/plain", "none\n");
          return h(req);
        },
        http::Options{});
    ASSERT_TRUE(server.Ok());
    server_ = std::move(*server);
  }
  void TearDown() override {
    // The hub goes first: its disconnects end the open connections, so the server has little left
    // to wait for in its 2 seconds.
    hub_->Close();
    (void)server_->Close(2s);
  }

  // The hub is started before the lock is taken. Both clocks read their skew at every call, so a
  // test can move time under a running hub.
  void startHub() {
    auto hub = Hub::Start(
        Hub::Options{.bridge_id = "bridge-1",
                     .log = quarnel::testing::LoggerTo(lines_),
                     .on_connect = [this] { ++connects_; },
                     .now = [this] { return base::WallClock::now() + skew_.load(); },
                     .steady = [this] { return base::SteadyClock::now() + steady_skew_.load(); }});
    ASSERT_TRUE(hub.Ok()) << hub.Err().Text();
    std::lock_guard lock(mu_);
    // The replaced hub is kept rather than destroyed here, since its destructor closes it and that
    // could wait for pages while the mutex is held.
    if (hub_ != nullptr) old_hubs_.push_back(std::move(hub_));
    hub_ = std::move(*hub);
    routes_ = hub_->Routes(
        [](const http::Request& req) { return req.Header().Get("Origin") != "http://evil.test"; });
  }

  std::string token(std::string_view staff = "maria") {
    auto t = hub_->Token(staff, {"shop"});
    EXPECT_TRUE(t.Ok());
    return t->token;
  }

  // A WebSocket page connected with a new token; the connect reply in `reply`.
  std::unique_ptr<WsPage> wsConnected(json::value* reply = nullptr, std::string_view subs = "",
                                      std::string_view staff = "maria") {
    // The connect reply is consumed here, so the next message that the caller reads is the first
    // one after it.
    auto page = std::make_unique<WsPage>(port());
    EXPECT_EQ(page->Status(), 101) << page->head;
    page->Send(connectCommand(token(staff), subs));
    json::value r = parse(page->Next());
    EXPECT_TRUE(r.is_object() && r.as_object().contains("connect")) << json::serialize(r);
    if (reply != nullptr) *reply = r;
    return page;
  }

  int port() const { return server_->Port(); }

  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  // Atomic, like the skews below, because the hub's callbacks may run outside the test's thread.
  std::atomic<int> connects_{0};
  // How far the hub's wall clock is stepped from the PC's, and how much longer ago than the
  // PC's steady clock says everything the hub timed happened.
  std::atomic<base::Duration> skew_{base::Duration{0}};
  std::atomic<base::Duration> steady_skew_{base::Duration{0}};
  // Guards the swap of the hub and its routes against requests, and against a test that uses the
  // hub while another thread restarts it.
  std::mutex mu_;
  std::unique_ptr<Hub> hub_;
  std::vector<std::unique_ptr<Hub>> old_hubs_;
  std::map<std::string, http::Handler> routes_;
  // Declared last and so destroyed first, while the mutex and the routes that its handler uses
  // still exist.
  std::unique_ptr<http::Server> server_;
};

TEST_F(HubTest, ALiveEventReachesAPageOnEachTransport) {
  struct Case {
    const char* name;
    std::optional<StreamPage::Form> stream;  // none: WebSocket
  };
  for (const Case& c :
       {Case{"websocket", std::nullopt}, Case{"http_stream", StreamPage::Form::kLines},
        Case{"sse", StreamPage::Form::kEvents}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WsPage> ws;
    std::unique_ptr<StreamPage> stream;
    // Hides the transport, so that the checks below are the same for all three.
    std::function<std::optional<std::string>()> next;
    if (c.stream) {
      stream = std::make_unique<StreamPage>(port(), *c.stream, connectCommand(token()));
      ASSERT_EQ(stream->Status(), 200) << stream->head;
      next = [&] { return stream->Next(); };
    } else {
      ws = std::make_unique<WsPage>(port());
      ASSERT_EQ(ws->Status(), 101) << ws->head;
      ws->Send(connectCommand(token()));
      next = [&] { return ws->Next(); };
    }
    const json::value reply = parse(next());
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply.at("id"), 1);
    const json::value& shop = reply.at("connect").at("subs").at("shop");
    EXPECT_EQ(shop.at("recovered"), false);
    // The reply may reach the page before the hub has counted it, hence the wait.
    ASSERT_TRUE(quarnel::testing::Eventually([&] { return hub_->Clients() == 1; }));

    ASSERT_TRUE(hub_->PrinterStatus("p1", "reachable", "low", "closed").Ok());
    const json::value push = parse(next());
    const json::value env = envelopeOf(push);
    ASSERT_TRUE(env.is_object()) << push;
    EXPECT_EQ(env.at("type"), "printer.status");
    EXPECT_EQ(env.at("id").as_string().size(), 32u);
    EXPECT_EQ(json::serialize(env.at("data")),
              R"({"printerId":"p1","reach":"reachable","paper":"low","cover":"closed"})");
    // The connect reply gives the channel's current offset, so the first event after it has the
    // next one.
    EXPECT_EQ(push.at("push").at("pub").at("offset").as_int64(), shop.at("offset").as_int64() + 1);

    if (c.stream) {
      // Later commands come through the emulation endpoint, the replies on the stream.
      const std::string client(reply.at("connect").at("client").as_string());
      EXPECT_EQ(
          test::Emulate(port(), client, "{\"id\":2,\"refresh\":{\"token\":\"" + token() + "\"}}"),
          204);
      const json::value refreshed = parse(next());
      EXPECT_EQ(refreshed.at("id"), 2) << refreshed;
      EXPECT_TRUE(refreshed.at("refresh").at("expires").is_int64());
      // The good refresh above was answered with 204; a client id that the hub does not know gets
      // 404.
      EXPECT_EQ(test::Emulate(port(), "0123", "{}"), 404);
    }
    // Both are reset, though only one was set. Waiting for zero clients keeps this page out of the
    // next round's count.
    ws.reset();
    stream.reset();
    ASSERT_TRUE(quarnel::testing::Eventually([&] { return hub_->Clients() == 0; }));
  }
  // One call for each transport: the refreshes did not count as new connections.
  EXPECT_EQ(connects_, 3);
}

TEST_F(HubTest, APageRecoversWhatItMissedWhileTheHistoryHoldsIt) {
  json::value reply;
  auto page = wsConnected(&reply);
  const std::string epoch(reply.at("connect").at("subs").at("shop").at("epoch").as_string());
  ASSERT_TRUE(hub_->IntentRecorded({"k1"}).Ok());
  // The page leaves knowing this offset, so recovery must begin with the event after it.
  const std::int64_t seen = parse(page->Next()).at("push").at("pub").at("offset").as_int64();
  page.reset();

  // Published while no page is connected, so these two events can reach the page only from the
  // history.
  ASSERT_TRUE(hub_->IntentRecorded({"k2", "k3", "k4"}).Ok());
  ASSERT_TRUE(hub_->SyncChanged({"printers"}, "page", "page-id-7").Ok());
  const std::string from =
      "{\"shop\":{\"epoch\":\"" + epoch + "\",\"offset\":" + std::to_string(seen) + "}}";
  page = wsConnected(&reply, from);
  const json::value& shop = reply.at("connect").at("subs").at("shop");
  EXPECT_EQ(shop.at("recovered"), true);
  const json::array& pubs = shop.at("publications").as_array();
  ASSERT_EQ(pubs.size(), 2u);
  // Three keys make one event; a page's change keeps the page's id.
  EXPECT_EQ(json::serialize(pubs[0].at("data").at("data")), R"({"ids":["k2","k3","k4"]})");
  EXPECT_EQ(pubs[1].at("data").at("id"), "page-id-7");
  EXPECT_EQ(json::serialize(pubs[1].at("data").at("data")),
            R"({"kinds":["printers"],"source":"page"})");
  const std::int64_t top = shop.at("offset").as_int64();
  page.reset();

  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::string epoch;
  };
  const std::vector<Case> cases = {
      {"more than the history holds",
       [&] {
         // With 101 events missed the history no longer reaches back to the page's offset. The
         // page then gets no publications at all rather than the newest of them with a gap before.
         for (int i = 0; i < 101; ++i) ASSERT_TRUE(hub_->IntentRecorded({"x"}).Ok());
       },
       epoch},
      {"older than the history keeps",
       [&] {
         ASSERT_TRUE(hub_->IntentRecorded({"y"}).Ok());
         // One second past the 300 that the history keeps. The event was published before the
         // jump, so it is now too old to be handed out.
         steady_skew_ = std::chrono::seconds(301);
       },
       epoch},
      {"another epoch", [] {}, "other"},
  };
  // Each case resumes from the offset that the last reply gave, so only its own cause can prevent
  // recovery. The last case has missed nothing and fails on the epoch alone.
  std::int64_t offset = top;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.meanwhile();
    page = wsConnected(&reply, "{\"shop\":{\"epoch\":\"" + c.epoch +
                                   "\",\"offset\":" + std::to_string(offset) + "}}");
    const json::value& now = reply.at("connect").at("subs").at("shop");
    EXPECT_EQ(now.at("recovered"), false);
    EXPECT_TRUE(now.at("publications").as_array().empty());
    offset = now.at("offset").as_int64();
    page.reset();
  }
}

// The history keeps 300 seconds as they pass, whatever the wall clock shows meanwhile.
TEST_F(HubTest, TheHistorysAgeIsElapsedTimeWhenTheWallClockIsStepped) {
  struct Case {
    const char* name;
    base::Duration wall_step;
    base::Duration elapsed;
    bool recovered;
  };
  // The elapsed times of 299 and 301 seconds lie on both sides of the 300 that the history keeps.
  // The steps of an hour would give the wrong answer if the age were taken from the wall clock.
  const Case cases[] = {
      {"set back an hour", -1h, 0s, true},
      {"set back an hour, then 301 s pass", -1h, 301s, false},
      {"set forward an hour", 1h, 0s, true},
      {"set forward an hour, then 299 s pass", 1h, 299s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the wall clock is put back for each case; the steady skew adds up, since a steady clock
    // must not run backwards.
    skew_ = 0s;
    json::value reply;
    auto page = wsConnected(&reply);
    const json::value& was = reply.at("connect").at("subs").at("shop");
    const std::string from = "{\"shop\":{\"epoch\":\"" + std::string(was.at("epoch").as_string()) +
                             "\",\"offset\":" + std::to_string(was.at("offset").as_int64()) + "}}";
    page.reset();
    ASSERT_TRUE(hub_->IntentRecorded({"missed"}).Ok());
    // The step, then time passing on both clocks.
    skew_ = c.wall_step + c.elapsed;
    // Over the four cases the steady skew goes 0, 301, 301, 600 seconds. Each event is published
    // before its own case's addition, so its age is that addition alone.
    steady_skew_ = steady_skew_.load() + c.elapsed;
    page = wsConnected(&reply, from);  // with a token made on the stepped clock
    const json::value& shop = reply.at("connect").at("subs").at("shop");
    EXPECT_EQ(shop.at("recovered"), c.recovered);
    // One event was missed, so a recovery brings exactly one and a failed one brings none.
    EXPECT_EQ(shop.at("publications").as_array().size(), c.recovered ? 1u : 0u);
    page.reset();
  }
}

TEST_F(HubTest, ARestartEndsConnectionsAndRefusesOldTokens) {
  auto page = wsConnected();
  StreamPage stream(port(), StreamPage::Form::kEvents, connectCommand(token()));
  ASSERT_TRUE(parse(stream.Next()).is_object());
  ASSERT_TRUE(hub_->IntentRecorded({"before"}).Ok());
  // Both pages take this event now, so that the next message each of them reads is the one that
  // the close sends.
  ASSERT_TRUE(envelopeOf(parse(page->Next())).is_object());
  ASSERT_TRUE(envelopeOf(parse(stream.Next())).is_object());
  // Signed while the first hub runs, for use after it has closed and again after the next one has
  // started.
  const std::string old_token = token();

  hub_->Close();
  EXPECT_EQ(hub_->Clients(), 0);
  EXPECT_THAT(hub_->IntentRecorded({"after"}).Text(), "the local hub is closed");
  // No event of a change without kinds comes first: the disconnect is all.
  EXPECT_EQ(disconnectOf(parse(page->Next())), R"({"code":3001,"reason":"shutdown"})");
  EXPECT_EQ(disconnectOf(parse(stream.Next())), R"({"code":3001,"reason":"shutdown"})");
  // The disconnect is the last message, and the WebSocket then closes with the same code.
  EXPECT_FALSE(page->Next());
  EXPECT_EQ(page->close_code, 3001);
  hub_->Close();  // a second close does nothing

  // Closed: the routes refuse.
  EXPECT_EQ(WsPage(port()).Status(), 403);
  // A closed hub turns a stream away with 503, while the WebSocket above was refused its upgrade
  // with 403.
  EXPECT_EQ(StreamPage(port(), StreamPage::Form::kLines, connectCommand(old_token)).Status(), 503);

  startHub();
  // The new hub accepts the connection itself, but its new key does not match the old token's
  // signature, so the connect command is what fails.
  WsPage again(port());
  again.Send(connectCommand(old_token));
  EXPECT_EQ(disconnectCode(parse(again.Next())), 3500);
  EXPECT_FALSE(again.Next());
  EXPECT_EQ(again.close_code, 3500);

  // The history is gone: the page finds none of the earlier events.
  json::value reply;
  // Nothing has been published since the restart, so an offset of 0 shows that the numbering began
  // again too.
  auto fresh = wsConnected(&reply, "{\"shop\":{\"epoch\":\"x\",\"offset\":0}}");
  EXPECT_EQ(reply.at("connect").at("subs").at("shop").at("offset"), 0);
  EXPECT_EQ(lines_->Count("did not stop cleanly"), 0);
}

// Pages connect over the routes while the hub restarts again and again on another thread. Each
// is refused, or admitted and later cut with "shutdown", or told that its token is not the
// running hub's; none stays on the seat's node after the hub that admitted it closed, and the
// pages of the hub that runs last receive its events.
TEST_F(HubTest, PagesThatConnectWhileTheHubRestartsAreServedOrToldWhy) {
  // Exactly one of the two connections is set. The token is kept to find out later which hub
  // admitted the page.
  struct Page {
    std::unique_ptr<WsPage> ws;
    std::unique_ptr<StreamPage> stream;
    std::string token;
    std::optional<std::string> next() { return ws ? ws->Next() : stream->Next(); }
  };
  constexpr int kPages = 300;
  // Restarts at uneven pauses, so that they fall on every step of a page's connecting.
  std::jthread restarts([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      // Only this thread replaces hub_ while it runs, so it reads it without the mutex. The stop
      // is looked at only before a round, so the thread always ends with a hub that was just
      // started.
      hub_->Close(Closing::kRestart);
      startHub();
      // Pauses of 0 to 6 milliseconds in turn.
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
    }
  });
  std::vector<Page> admitted;
  for (int i = 0; i < kPages; ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    Page page;
    {
      // The lock keeps the hub from being replaced during the call. A closed hub still signs
      // tokens, so this succeeds between a close and the next start as well.
      std::lock_guard lock(mu_);
      // A name for each page, or the limit of 64 connections for one staff member would refuse
      // some of them.
      auto t = hub_->Token("staff-" + std::to_string(i), {"shop"});
      ASSERT_TRUE(t.Ok());
      page.token = t->token;
    }
    const std::string connect = connectCommand(page.token);
    if (i % 2 == 0) {
      page.ws = std::make_unique<WsPage>(port());
      // Being refused here is a fair outcome, as it is for the stream's 503 below, so the page is
      // dropped without a check.
      if (page.ws->Status() == 403) continue;  // the hub was closed
      ASSERT_EQ(page.ws->Status(), 101) << page.ws->head;
      page.ws->Send(connect);
    } else {
      page.stream = std::make_unique<StreamPage>(port(), StreamPage::Form::kEvents, connect);
      if (page.stream->Status() == 503) continue;
      ASSERT_EQ(page.stream->Status(), 200) << page.stream->head;
    }
    const json::value reply = parse(page.next());
    // Admitted by some hub, perhaps not the last one. What became of the page is checked after the
    // restarts have ended.
    if (reply.is_object() && reply.as_object().contains("connect")) {
      admitted.push_back(std::move(page));
      continue;
    }
    // Closed meanwhile, or a hub that the token is not of runs now.
    EXPECT_THAT(disconnectCode(reply), ::testing::AnyOf(3001, 3500)) << json::serialize(reply);
  }
  restarts.request_stop();
  // From here on no other thread changes hub_, so it is used without the mutex.
  restarts.join();

  auto fresh = wsConnected();
  ASSERT_TRUE(hub_->IntentRecorded({"last"}).Ok());
  EXPECT_TRUE(envelopeOf(parse(fresh->Next())).is_object());
  // Starts at 1 for the fresh page, which is connected but not in the list.
  int on_last = 1;
  for (Page& page : admitted) {
    // Each hub has its own key, so the running hub can read the token only if it signed it, and
    // then it is also the hub that admitted the page.
    const bool lasts = HubTestPeer::Read(*hub_, page.token).Ok();
    const json::value got = parse(page.next());
    if (lasts) {
      ++on_last;
      EXPECT_TRUE(envelopeOf(got).is_object()) << json::serialize(got);
    } else {
      // The page's hub has closed, so its first message after the connect reply must be the
      // shutdown and not the event published above.
      EXPECT_EQ(disconnectCode(got), 3001) << json::serialize(got);
    }
  }
  // A page that stayed behind from an earlier hub would make this count too high.
  EXPECT_TRUE(quarnel::testing::Eventually([&] { return hub_->Clients() == on_last; }))
      << hub_->Clients() << " connected, " << on_last << " admitted by the hub that runs";
  EXPECT_EQ(lines_->Count("did not stop cleanly"), 0);
}

TEST_F(HubTest, TheShutdownSaysWhetherTheBridgeStopsOrRestartsWhenItIsSaid) {
  struct Case {
    Closing why;
    std::string reason;
  };
  for (const Case& c : {Case{Closing::kStop, "shutdown: the bridge is stopping"},
                        Case{Closing::kRestart, "shutdown: the bridge is restarting"},
                        Case{Closing::kUnsaid, "shutdown"}}) {
    SCOPED_TRACE(c.reason);
    auto page = wsConnected();
    StreamPage stream(port(), StreamPage::Form::kLines, connectCommand(token()));
    ASSERT_TRUE(parse(stream.Next()).is_object());
    hub_->Close(c.why);
    EXPECT_EQ(disconnectOf(parse(page->Next())), R"({"code":3001,"reason":")" + c.reason + R"("})");
    EXPECT_FALSE(page->Next());
    EXPECT_EQ(page->close_code, 3001);
    EXPECT_EQ(disconnectOf(parse(stream.Next())),
              R"({"code":3001,"reason":")" + c.reason + R"("})");
    // Leaves a running hub for the next case, and for TearDown after the last one.
    startHub();
  }
}

TEST_F(HubTest, TheRoutesRefuseForeignOriginsAndBrokenUpgrades) {
  EXPECT_EQ(WsPage(port(), "http://evil.test").Status(), 403);
  EXPECT_EQ(
      StreamPage(port(), StreamPage::Form::kEvents, connectCommand(token()), "http://evil.test")
          .Status(),
      403);
  http::test::RawClient plain(port());
  // A plain request without the upgrade headers. It names no origin, which the test's origin check
  // lets through, so the answer is 400 rather than 403.
  plain.Send("GET /lan/v1/connection/websocket HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(test::StatusOf(plain.Head(5s)), 400);
  // A command larger than a page may send ends the connection with "message too big".
  WsPage big(port());
  // 16385 is 16 * 1024 + 1. The size is judged from the frame's header before the text is looked
  // at, so blanks serve as well as a real command, and the page gets a close code without a
  // disconnect push.
  big.Send(std::string(16385, ' '));
  EXPECT_FALSE(big.Next());
  EXPECT_EQ(big.close_code, 1009);
}

TEST_F(HubTest, TokensThatAreNotThisHubsAreRefused) {
  // The real key, so that the cases below get past the signature and reach the later checks.
  const base::Bytes key = HubTestPeer::Key(*hub_);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::WallClock::now().time_since_epoch())
          .count();
  // Makes a token with the claims that the hub itself writes, except for the parts given, so each
  // case breaks one rule. The channels go in as raw JSON, which allows a value that is not a list.
  auto signed_with = [&](const base::Bytes& k, std::string_view bid, std::string_view channels,
                         std::int64_t exp) {
    return token::Sign(k, [&](base::JsonWriter& w) {
      w.BeginObject().Key("aud").String("quarnel-hub").Key("bid").String(bid);
      w.Key("sub").String("maria").Key("channels").Raw(channels).Key("iat").Int(now);
      w.Key("exp").Int(exp).EndObject();
    });
  };
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: accepted
    int code;           // what a page's connect hears: a disconnect, or the error 109
  };
  // A token that ended 30 seconds ago still passes and one that ended 61 seconds ago does not.
  // Channels that are no list fail while the claims are decoded, so that error speaks of the
  // token's form and not of this hub.
  const std::vector<Case> cases = {
      {"made now", token(), "", 0},
      {"another key", signed_with(base::Bytes(32, 7), "bridge-1", "[\"shop\"]", now + 60),
       "the token's signature is wrong", 3500},
      {"another bridge", signed_with(key, "bridge-2", "[\"shop\"]", now + 60),
       "the connection token is not one of this hub's", 3500},
      {"no channels", signed_with(key, "bridge-1", "[]", now + 60),
       "the connection token is not one of this hub's", 3500},
      {"an empty channel", signed_with(key, "bridge-1", "[\"shop\",\"\"]", now + 60),
       "the connection token names an empty channel", 3500},
      {"channels not a list", signed_with(key, "bridge-1", "\"shop\"", now + 60),
       "the token is not a signed token", 3500},
      {"ended", signed_with(key, "bridge-1", "[\"shop\"]", now - 61),
       "the connection token has ended", 109},
      {"within the clocks' leeway", signed_with(key, "bridge-1", "[\"shop\"]", now - 30), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = HubTestPeer::Read(*hub_, c.token);
    // The same token is tried twice, first by the check itself for its exact error, then by a page
    // for what it hears.
    EXPECT_EQ(claims.Ok() ? "" : claims.Err().Text(), c.error);
    WsPage page(port());
    page.Send(connectCommand(c.token));
    const json::value answer = parse(page.Next());
    if (c.code == 0) {
      EXPECT_TRUE(answer.as_object().contains("connect")) << answer;
    } else if (c.code == 109) {
      // An ended token is answered with an error to the command instead of a disconnect, so the
      // connection stays open.
      EXPECT_EQ(json::serialize(answer),
                R"({"id":1,"error":{"code":109,"message":"token expired"}})");
      // The page may try again on the same connection with a new token.
      page.Send(connectCommand(token()));
      EXPECT_TRUE(parse(page.Next()).as_object().contains("connect"));
    } else {
      EXPECT_EQ(disconnectCode(answer), c.code) << answer;
    }
  }
  auto made = hub_->Token("maria", {"shop"});
  ASSERT_TRUE(made.Ok());
  auto claims = HubTestPeer::Read(*hub_, made->token);
  ASSERT_TRUE(claims.Ok());
  EXPECT_EQ(claims->aud, "quarnel-hub");
  EXPECT_EQ(claims->exp - claims->iat, 15 * 60);
  // The moment given to the caller is rounded down just like the claim, so the two agree to the
  // second.
  EXPECT_EQ(base::WallClock::to_time_t(made->expires), claims->exp);
  EXPECT_EQ(hub_->Token("maria", {}).Err().Text(), "a connection token needs at least one channel");
}

TEST_F(HubTest, ARefreshMovesTheExpiryOnlyForTheSameStaffMember) {
  auto page = wsConnected();
  page->Send("{\"id\":2,\"refresh\":{\"token\":\"" + token("maria") + "\"}}");
  const json::value moved = parse(page->Next());
  EXPECT_TRUE(moved.at("refresh").at("expires").is_int64()) << moved;
  page->Send("{\"id\":3,\"refresh\":{\"token\":\"" + token("nikos") + "\"}}");
  // A valid token of another staff member is answered like an ended one, as the refresh hook gives
  // no expiry in either case.
  EXPECT_EQ(json::serialize(parse(page->Next())),
            R"({"id":3,"error":{"code":109,"message":"token expired"}})");
  // A command the protocol does not have ends the connection.
  page->Send("{\"id\":4,\"subscribe\":{}}");
  EXPECT_EQ(disconnectCode(parse(page->Next())), 3501);
}

// A client id is no key: the emulation endpoint takes commands only for a streaming connection
// and only from the address its stream came from. A refused command leaves no reply: the next
// message each page gets is the reply to its own next command.
TEST_F(HubTest, OnlyAStreamsOwnAddressMaySendItsCommands) {
  // Every command carries a new, valid token, so a refusal can only come from the client id or the
  // address.
  const auto refresh = [&](int id) {
    return "{\"id\":" + std::to_string(id) + ",\"refresh\":{\"token\":\"" + token() + "\"}}";
  };
  StreamPage stream(port(), StreamPage::Form::kLines, connectCommand(token()));
  ASSERT_EQ(stream.Status(), 200) << stream.head;
  const std::string stream_client(parse(stream.Next()).at("connect").at("client").as_string());
  json::value ws_reply;
  auto ws = wsConnected(&ws_reply);
  const std::string ws_client(ws_reply.at("connect").at("client").as_string());

  // The first has the right stream but another address, the second the right address but a
  // WebSocket client, the third both faults. All three get the same 404.
  EXPECT_EQ(test::Emulate(port(), stream_client, refresh(2), "127.0.0.2"), 404);
  EXPECT_EQ(test::Emulate(port(), ws_client, refresh(2)), 404);
  EXPECT_EQ(test::Emulate(port(), ws_client, refresh(2), "127.0.0.2"), 404);

  EXPECT_EQ(test::Emulate(port(), stream_client, refresh(3)), 204);
  // Id 3 comes next, which shows that the refused command with id 2 left no reply on the stream.
  EXPECT_EQ(parse(stream.Next()).at("id"), 3);
  ws->Send(refresh(3));
  EXPECT_EQ(parse(ws->Next()).at("id"), 3);
}

TEST_F(HubTest, OneStaffMemberHoldsAtMost64Connections) {
  std::vector<std::unique_ptr<WsPage>> pages;
  for (int i = 0; i < 64; ++i) pages.push_back(wsConnected());
  WsPage extra(port());
  extra.Send(connectCommand(token("maria")));
  EXPECT_EQ(disconnectCode(parse(extra.Next())), 3004);
  // The limit is counted for each staff member, so another one still gets in. That makes 64 + 1 =
  // 65; the refused page is not counted.
  auto other = wsConnected(nullptr, "", "nikos");
  EXPECT_TRUE(quarnel::testing::Eventually([&] { return hub_->Clients() == 65; }));
  // One that leaves makes room.
  pages.pop_back();
  // The hub learns of the departure a little later, and a page that connected before then could
  // still meet the full limit.
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return hub_->Clients() == 64; }));
  pages.push_back(wsConnected());
}

TEST_F(HubTest, APageThatNeverReadsIsCutOffWhileOthersKeepReceiving) {
  WsPage stuck(port(), "http://shop.test", 4096);
  stuck.Send(connectCommand(token()));
  auto reader = wsConnected();
  ASSERT_TRUE(quarnel::testing::Eventually([&] { return hub_->Clients() == 2; }));
  // Each event is a little over 8000 bytes, so the unread ones soon fill the buffers and then the
  // stuck page's queue.
  const std::string data = "{\"ids\":[\"" + std::string(8000, 'k') + "\"]}";
  // The reader takes each event before the next is published; the stuck page takes none, and
  // its queue fills once the socket's buffers are full.
  int published = 0;
  // Ends as soon as a page has been dropped. The bound of 5000 events, some 40 MB, ends the loop
  // if none ever is.
  for (; published < 5000 && hub_->Clients() == 2; ++published) {
    ASSERT_TRUE(hub_->Publish("intent.recorded", "", data).Ok());
    ASSERT_TRUE(envelopeOf(parse(reader->Next())).is_object()) << published;
  }
  EXPECT_TRUE(quarnel::testing::Eventually([&] { return hub_->Clients() == 1; }));
  // The stuck page was not dropped at the first event: being slow is allowed until its queue is
  // full.
  EXPECT_GT(published, 1);
  // Its connection is cut at once, not left to the write's deadline.
  const auto cut_by = std::chrono::steady_clock::now() + 5s;
  while (!stuck.Closed() && std::chrono::steady_clock::now() < cut_by) {
    // The page has to read what is still in its buffers before it can notice that the connection
    // is gone.
    stuck.Drain(100ms);
  }
  EXPECT_TRUE(stuck.Closed());
  ASSERT_TRUE(hub_->IntentRecorded({"last"}).Ok());
  bool last = false;
  // Skips other messages until the last event comes, and gives up once 2 seconds pass without one.
  while (auto m = reader->Next(2s)) {
    const json::value env = envelopeOf(parse(m));
    if (env.is_object() && json::serialize(env.at("data")) == R"({"ids":["last"]})") {
      last = true;
      break;
    }
  }
  EXPECT_TRUE(last);
}

}  // namespace
}  // namespace quarnel::hub
