// Two bridges' nodes on one private network of namespaces the test makes: they hear each
// other's broadcasts, shake hands over mutual TLS, and a third host's replay is refused. The
// nodes refuse loopback senders, so these tests need the namespaces (and root).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "base/base64.h"
#include "base/json_html.h"
#include "base/json_read.h"
#include "peers/announcement.h"
#include "peers/internal/rows.h"
#include "peers/testing/network.h"
#include "store/fiscal.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/log_lines.h"
#include "support/shop_network.h"
#include "support/temp_dir.h"

namespace quarnel::peers {
namespace {

using testing::Bridge;
using testing::BytesOf;
using testing::FakeSibling;
using testing::json;
using testing::kBackground;
using testing::NewKey;
using testing::PeersNetwork;
using testing::SiblingOf;
using testing::TestKey;

// Each half needs the other's setup: first the announcements, where a knows b's key but no address
// for it, then one HTTPS call made with a's client settings against a server built from b's. The
// call can pass only if each side accepts the other's certificate.
TEST_F(PeersNetwork, TwoNodesHearEachOtherAndShakeHands) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b");
  // b is listed without addresses: a hears it by the subnet broadcast alone.
  a.node->SetSiblings({SiblingOf("b", b.key)});
  b.node->SetSiblings({a.AsSibling()});
  run(a);
  run(b);
  EXPECT_TRUE(::quarnel::testing::Eventually([&] { return a.Hears("b") && b.Hears("a"); }));
  // The list gave a no address for b, so the one recorded here can only be the sender address of a
  // datagram that a accepted.
  EXPECT_EQ(NodeTesting::SourceOf(*a.node, "b"), ::quarnel::testing::ShopNetwork::Address(1));

  // b's peer port TLS on another port of its host; a calls it from its own.
  auto server = net_.In(1, [&] {
    // The socket is opened inside the callable, because a socket belongs to the network namespace
    // of the thread that creates it. Opened outside, it would not listen on host 1.
    auto listener = http::Listener::Listen(::quarnel::testing::ShopNetwork::Address(1) + ":47700");
    http::Options options;
    options.tls = NodeTesting::ServerTls(*b.node);
    return http::Server::Serve(
        std::move(*listener),
        [](http::Request&) { return http::Response::With(200, "text/plain", "ok"); },
        std::move(options));
  });
  ASSERT_TRUE(server && server->Ok());
  // The result is doubly wrapped: the outer optional is empty when the callable could not be run
  // on the host, the inner one is the call's own result. Both are checked, in that order.
  auto called = net_.In(0, [&] {
    return testing::CallOnce(*NodeTesting::ClientOf(*a.node, "b"),
                             ::quarnel::testing::ShopNetwork::Address(1), 47700);
  });
  ASSERT_TRUE(called.has_value());
  EXPECT_TRUE(called->Ok()) << called->Text();
  (void)(**server)->Close(std::chrono::seconds(1));
}

// Host 2 plays c. It sends a's captured datagram on unchanged, so the content is genuine and only
// the sender address and the time of arrival differ. c is on b's list so that its own announcement
// afterwards is accepted and can serve as a marker.
TEST_F(PeersNetwork, AThirdHostReplayingACapturedAnnouncementIsRefused) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b");
  const TestKey c_key = NewKey();
  a.node->SetSiblings({b.AsSibling()});
  b.node->SetSiblings({a.AsSibling(), SiblingOf("c", c_key)});
  // Bound on host 2 before a runs, so a's very first broadcast is already queued here for the
  // capture loop.
  auto c_udp = net_.In(2, [] { return UdpSocket::Open(kDefaultPeerPort); });
  ASSERT_TRUE(c_udp && c_udp->Ok());
  UdpSocket& udp = **c_udp;
  run(a);
  run(b);

  // Host c hears a's broadcast like every host of the network.
  std::vector<char> buffer(kMaxAnnouncementBytes + 1);
  std::string datagram;
  // b broadcasts too, so datagrams are read and thrown away until one comes from host 0. Receive
  // waits for each; a failed one ends the test through the assertion.
  while (datagram.empty()) {
    auto captured = udp.Receive(buffer);
    ASSERT_TRUE(captured.Ok());
    if (captured->source == ::quarnel::testing::ShopNetwork::Address(0)) {
      // The length must come from the datagram: the buffer is reused between rounds and may still
      // hold the tail of a longer one.
      datagram.assign(buffer.data(), captured->size);
    }
  }
  // b must have accepted a before the replay is sent. Otherwise there would be no recorded source
  // and number for the replay to disturb, and the checks at the end would show nothing.
  ASSERT_TRUE(::quarnel::testing::Eventually([&] { return b.Hears("a"); }));
  const std::uint64_t seq_before = NodeTesting::LastSeqOf(*b.node, "a");

  // The replay, then c's own announcement: once c is heard, the replay has been read.
  const auto b_address = *netif::ParseIPv4(::quarnel::testing::ShopNetwork::Address(1));
  // Sent straight to b's address rather than broadcast, so b gets it with host 2 as the sender.
  ASSERT_TRUE(udp.SendTo(datagram, b_address, kDefaultPeerPort).Ok());
  // Signed with c's own key and sent through the same socket after the replay, which is what lets
  // it mark the replay as read.
  auto own = Announce(c_key.key, "c", base::WallClock::now(), 1, kDefaultPeerPort, {}, 0);
  ASSERT_TRUE(udp.SendTo(EncodeAnnouncement(*own), b_address, kDefaultPeerPort).Ok());
  EXPECT_TRUE(::quarnel::testing::Eventually([&] { return b.Hears("c"); }));
  // Had the replay been taken as a's, the source would now be host 2's address.
  EXPECT_EQ(NodeTesting::SourceOf(*b.node, "a"), ::quarnel::testing::ShopNetwork::Address(0));
  // Not an equality: a keeps announcing while the test runs, so its number may have grown since it
  // was noted. It must only never fall back.
  EXPECT_GE(NodeTesting::LastSeqOf(*b.node, "a"), seq_before);
}


using ::quarnel::testing::Eventually;
using ::quarnel::testing::ShopNetwork;

// A receipt's payload: its QR address holds "&", which the peer port escapes on the wire.
constexpr std::string_view kReceiptPayload =
    R"({"qr":"https://www1.aade.gr/tameiakes/myweb/q1.php?SIG=ab&mark=400001&pr=1","total":"3.50"})";

// Builds an intent as the bridge that records it would hand it to its store. Origin, state and
// reason stay at their defaults; tests that play a sibling's feed set origin and state themselves
// before the intent is written into a page.
store::Intent ownIntent(const std::string& bridge, const std::string& key, std::string kind,
                        std::string_view payload) {
  store::Intent in;
  in.key = key;
  in.kind = std::move(kind);
  in.order_id = "o-1";
  in.payload = BytesOf(payload);
  in.bridge_id = bridge;
  in.staff_user_id = "u-1";
  return in;
}

// Everything is put into a's store before either node runs, so whatever appears in b's store has
// travelled through a's feeds. The payload is compared at both ends of the trip: in b's store and
// in b's answer about the receipt.
TEST_F(PeersNetwork, IntentsAndNumbersAreCopiedWithTheirBytes) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b");
  a.node->SetSiblings({b.AsSibling()});
  b.node->SetSiblings({a.AsSibling()});
  ASSERT_TRUE(a.store->Intents()
                  .RecordIntents(kBackground,
                                 {ownIntent("a", store::ReceiptIntentKey("a", "page-r1"),
                                            "receipt.issued", kReceiptPayload),
                                  ownIntent("a", "k-place", "order.place", R"({"lines":[1,2]})")})
                  .Ok());
  // The number comes out of a block, so the block has to be taken first. Its id, blk, comes back
  // with the copied number below.
  ASSERT_TRUE(a.store->Documents()
                  .TakeDocuments(kBackground, {"", "", {}, store::NumberBlock{"blk", "A", 1, 99, 1}})
                  .Ok());
  auto number = a.store->Numbers().GiveNumber(kBackground, "num-1");
  ASSERT_TRUE(number.Ok()) << number.Err().Text();
  run(a);
  run(b);

  std::vector<store::Intent> copies;
  // Each try overwrites the outer vector, so after success it holds the very page that satisfied
  // the condition. The limit of 10 is above the expected 2, so a surplus copy would make the size
  // differ instead of being cut off.
  ASSERT_TRUE(Eventually(
      [&] {
        copies = b.store->Copies().PendingCopies(kBackground, {"a"}, 10)->intents;
        return copies.size() == 2;
      },
      std::chrono::seconds(30)));
  for (const store::Intent& c : copies) {
    // The intents were recorded without an origin; the copies must name a, or b could not tell
    // them from its own.
    EXPECT_EQ(c.origin, "a");
    if (c.kind == "receipt.issued") {
      EXPECT_EQ(c.payload, BytesOf(kReceiptPayload));
    }
  }
  auto numbers = b.store->Numbers().PeerNumbers(kBackground, "b", "someone", {"a"}, 0, 10);
  ASSERT_TRUE(numbers.Ok());
  ASSERT_EQ(numbers->numbers.size(), 1u);
  // The copy has to carry all four values together: the key the number was asked under, the number
  // a really gave, the block it came from and the bridge that gave it.
  EXPECT_EQ(numbers->numbers[0], (store::NumberCopy{"num-1", *number, "blk", "a"}));
  // The node tells of the copies once they are in the store, so the telling may come a moment
  // after they can be read.
  EXPECT_TRUE(::quarnel::testing::Eventually([&] { return b.Copied().size() == 2; }));
  // Read once more after the wait, so a failure prints the actual count, and a further call
  // arriving just after the second is noticed.
  EXPECT_EQ(b.Copied().size(), 2u);
  // b holds the receipt only as a's copy, and answers for it.
  auto asked = net_.In(0, [&] { return NodeTesting::Call(*a.node, "b", "GET", "/peer/v1/receipt?key=page-r1"); });
  ASSERT_TRUE(asked.has_value());
  auto& receipt = *asked;
  ASSERT_TRUE(receipt.Ok()) << receipt.Err().Text();
  EXPECT_EQ(receipt->status, 200);
  auto members = base::ScanObject(receipt->body);
  ASSERT_TRUE(members.Ok());
  // The member is still in its escaped wire form, so it is unescaped before it is compared with
  // the payload as recorded. The next check looks at the raw body, where no bare ampersand may
  // remain.
  EXPECT_EQ(base::UnescapeHtmlInJson(*base::FindMember(*members, "payload")), kReceiptPayload);
  EXPECT_EQ(receipt->body.find('&'), std::string::npos);
}

// Only b runs. a serves as the caller through its client, so a does no pulling of its own that
// would add requests to those the test makes and counts.
TEST_F(PeersNetwork, ThePeerPortsRoutesAndRefusals) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b");
  a.node->SetSiblings({b.AsSibling()});
  b.node->SetSiblings({a.AsSibling()});
  run(b);
  // Makes one call from host 0 as a. A call that fails outright is reported here and gives an
  // empty Answer, so a table case then fails on its own checks instead of reading through an empty
  // result.
  auto call = [&](std::string_view method, std::string_view path,
                  std::optional<std::string> body = std::nullopt) {
    auto got = net_.In(0, [&] { return NodeTesting::Call(*a.node, "b", method, path, body); });
    EXPECT_TRUE(got && got->Ok()) << (got ? got->Err().Text() : "no namespace");
    return got && got->Ok() ? **got : NodeTesting::Answer{};
  };
  // The size counts the bytes before encoding: 65536 and 65537 both become 87384 base64
  // characters, so the refusal of the larger one comes from the decoded size and not from the
  // length of the body. The key is pasted in unescaped, so a JSON escape in it reaches b as an
  // escape.
  auto ticket = [](const std::string& key, const std::string& printer, std::size_t size) {
    return R"({"key":")" + key + R"(","printerId":")" + printer + R"(","bytesBase64":")" +
           base::Base64Encode(std::string(size, 'x'), base::Base64::kStd) + "\"}";
  };
  // An empty code stands for an answer that carries no error. Status, code and the not_held flag
  // are all compared for each case.
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string code;
    bool not_held = false;  // the refusal says that b holds no ticket under the key
  };
  // The order matters, as the cases share one store: t1 is first accepted for p1, its repeat with
  // other bytes is answered 200, and only then does its use for p2 count as a key already used.
  // The 22 cases and the 3 calls after them make 25, below the limiter's burst of 40; cases added
  // here use up that room.
  const std::vector<Case> cases = {
      {"GET", "/peer/v1/intents", {}, 200, ""},
      {"GET", "/peer/v1/intents?since=", {}, 200, ""},
      {"GET", "/peer/v1/numbers?since=0", {}, 200, ""},
      {"GET", "/peer/v1/intents?since=-1", {}, 422, "invalid_cursor"},
      {"GET", "/peer/v1/numbers?since=-0", {}, 422, "invalid_cursor"},
      {"GET", "/peer/v1/numbers?since=1.5", {}, 422, "invalid_cursor"},
      {"GET", "/peer/v1/intents?since=abc", {}, 422, "invalid_cursor"},
      {"POST", "/peer/v1/intents", std::string("{}"), 404, "not_found"},
      {"GET", "/peer/v1/elsewhere", {}, 404, "not_found"},
      {"GET", "/peer/v1/receipt?key=none", {}, 404, "unknown_receipt"},
      {"GET", "/peer/v1/receipt?key=%20lead", {}, 422, "invalid_key"},
      {"POST", "/peer/v1/print", ticket("t1", "p1", 65536), 200, ""},
      {"POST", "/peer/v1/print", ticket("t1", "p1", 10), 200, ""},
      {"POST", "/peer/v1/print", ticket("t1", "p2", 10), 409, "key_used", true},
      {"POST", "/peer/v1/print", ticket("t2", "p1", 65537), 413, "payload_too_large", true},
      {"POST", "/peer/v1/print", ticket(std::string(201, 'k'), "p1", 10), 422, "invalid_key", true},
      {"POST", "/peer/v1/print", ticket("a\\tb", "p1", 10), 422, "invalid_key", true},
      {"POST", "/peer/v1/print", ticket("t3", "p9", 10), 422, "unknown_printer", true},
      // A key held is answered before any check: here for a printer b no longer lists.
      {"POST", "/peer/v1/print", ticket("held", "p9", 10), 200, ""},
      {"POST", "/peer/v1/print", std::string(R"({"key":"t4","printerId":"p1","bytesBase64":"!"})"),
       422, "invalid_bytes", true},
      {"POST", "/peer/v1/print", std::string("[]"), 400, "invalid_body"},
      {"POST", "/peer/v1/print", std::string(98305, ' '), 413, "payload_too_large"},
  };
  // Put straight into the store, past the port's checks, because a post for p9 would be refused as
  // t3 is.
  ASSERT_TRUE(b.store->Tickets().AcceptLocal(kBackground, "held", "p9", BytesOf("x")).Ok());
  for (const Case& c : cases) {
    const NodeTesting::Answer got = call(c.method, c.path, c.body);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.code, c.code) << c.method << " " << c.path;
    EXPECT_EQ(got.not_held, c.not_held) << c.method << " " << c.path;
  }
  // Tickets are not intents: after all the accepted posts the feed is still empty and at revision
  // 0. The body is compared whole, with its closing newline.
  EXPECT_EQ(call("GET", "/peer/v1/intents").body, "{\"rev\":0,\"more\":false,\"intents\":[]}\n");
  // The ticket taken twice: one spool entry, one wake-up, and the state it reached.
  EXPECT_EQ(call("POST", "/peer/v1/print", ticket("t1", "p1", 3)).body, "{\"state\":\"spooled\"}\n");
  EXPECT_EQ(call("POST", "/peer/v1/print", ticket("held", "p9", 3)).body,
            "{\"state\":\"spooled\"}\n");
  {
    base::MutexLock lock(b.mu);
    // The three posts of t1 for p1, with 65536, 10 and 3 bytes, each woke p1. The posts of the
    // held ticket and the refused ones woke nothing. The lock is needed because the list is filled
    // while b serves requests.
    EXPECT_EQ(b.woken, (std::vector<std::string>{"p1", "p1", "p1"}));
  }
  auto held = b.store->Tickets().LocalFor(kBackground, {"p1"}, {}, 10);
  ASSERT_TRUE(held.Ok());
  EXPECT_EQ(held->size(), 1u);
  // The first post's bytes are the ones kept; the repeats with 10 and 3 bytes were answered
  // without replacing them.
  EXPECT_EQ(held->at(0).bytes.size(), 65536u);

  // The limiter: a burst of 40, refilled at 20 a second.
  NodeTesting::Answer limited;
  // The bucket empties only if calls come faster than it refills. 200 calls use up 40 and the
  // refill if they take less than 8 seconds, since 40 + 20 × 8 = 200; the bound keeps a limiter
  // that never refuses from hanging the test.
  for (int i = 0; i < 200 && limited.status != 429; ++i) limited = call("GET", "/peer/v1/elsewhere");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code, "too_many_requests");
  EXPECT_FALSE(limited.not_held);
  EXPECT_EQ(limited.retry_after, std::chrono::seconds(1));
}

// Trust is checked at two points, and each gets its own call: per request on a connection that is
// already open, and in the handshake of a new one.
TEST_F(PeersNetwork, ASiblingThatLeftIsRefusedOnItsKeptConnection) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b");
  a.node->SetSiblings({b.AsSibling()});
  b.node->SetSiblings({a.AsSibling()});
  run(b);
  auto call = [&] {
    return *net_.In(0, [&] { return NodeTesting::Call(*a.node, "b", "GET", "/peer/v1/numbers"); });
  };
  auto first = call();
  ASSERT_TRUE(first.Ok()) << first.Err().Text();
  EXPECT_EQ(first->status, 200);
  // Taking a off the list leaves the open connection as it is, so the next call passes no new
  // handshake and must be refused by the request's own check.
  b.node->SetSiblings({});
  auto second = call();
  ASSERT_TRUE(second.Ok()) << second.Err().Text();
  EXPECT_EQ(second->status, 403);
  EXPECT_EQ(second->code, "not_a_sibling");
  // A new connection fails already at the handshake.
  NodeTesting::ClientOf(*a.node, "b")->CloseIdle();
  EXPECT_FALSE(call().Ok());
}


// b's node is not run. FakeSibling answers on its host with b's identity, so each answer can be
// shaped by the path asked for. The first call has to come first: it is the one that finds the
// working address.
TEST_F(PeersNetwork, TheClientsDialLoopAndItsAnswers) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b", false);
  b.node->SetSiblings({a.AsSibling()});  // its certificate check knows a
  // Nothing answers at 192.168.78.60: the second address is dialled and then remembered.
  Sibling listed = SiblingOf("b", b.key, {"192.168.78.60", ShopNetwork::Address(1)});
  a.node->SetSiblings({listed});
  // The 503 with no Retry-After is the base answer, and the busy paths only add the header to it.
  // /big returns a valid JSON string of 9 MiB, so its size alone is what is wrong with it.
  FakeSibling fake(net_, 1, *b.node, [](const std::string& target) {
    if (target == "/big") return json(200, "\"" + std::string(9 << 20, 'x') + "\"");
    http::Response res = json(503, R"({"error":"busy","message":"wait"})");
    if (target == "/busy600") res.headers.Set("Retry-After", "600");
    if (target == "/busy0") res.headers.Set("Retry-After", "0");
    if (target == "/busydate") res.headers.Set("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT");
    if (target == "/text") return http::Response::With(200, "text/plain", "not json");
    return res;
  });
  auto call = [&](std::string_view path) {
    return *net_.In(0, [&] { return NodeTesting::Call(*a.node, "b", "GET", path); });
  };
  // This call meets the dead address first, moves on to the second and still succeeds; the failed
  // dial does not show in the result.
  auto busy = call("/busy600");
  ASSERT_TRUE(busy.Ok()) << busy.Err().Text();
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->code, "busy");
  // The sibling asked for 600 seconds; the client caps the wait at 300, so a sibling cannot put a
  // off for longer.
  EXPECT_EQ(busy->retry_after, std::chrono::seconds(300));
  // The address that answered now stands first, although it was listed second, so later calls do
  // not wait on the dead one again.
  EXPECT_EQ(NodeTesting::Targets(*a.node, "b").front(), ShopNetwork::Address(1) + ":47613");
  // HTTP also allows a date in Retry-After. The client takes only a number of seconds, so the date
  // gives a wait of zero, just as a literal 0 does.
  for (const char* path : {"/busy0", "/busydate"}) {
    auto got = call(path);
    ASSERT_TRUE(got.Ok()) << path << ": " << got.Err().Text();
    EXPECT_EQ(got->retry_after, base::Duration(0)) << path;
  }

  auto big = call("/big");
  ASSERT_FALSE(big.Ok());
  EXPECT_EQ(big.Err().Text(), "the sibling's answer is larger than any it gives");
  // The reader's own failure must come back as the call's failure, with the path put before it.
  auto text = net_.In(0, [&] {
    return NodeTesting::CallReading(*a.node, "b", "/text", [](std::string_view body) {
      return base::ParseJson(body).AsStatus();
    });
  });
  ASSERT_FALSE(text->Ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // What follows the prefix is the parser's wording and is left open.
  EXPECT_EQ(text->Err().Text().rfind("the sibling's answer to GET /text cannot be read: ", 0), 0u)
      << text->Err().Text();

  // c is listed without an address, and a is not running and so cannot hear one.
  Sibling nowhere = SiblingOf("c", NewKey());
  a.node->SetSiblings({listed, nowhere});
  // Made outside any namespace: the call has to fail before it dials anything.
  auto none = NodeTesting::Call(*a.node, "c", "GET", "/peer/v1/numbers");
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Text(), "no address is known for this sibling");
}

// A numbers row of b's.
std::string numberRow(int i) {
  // For 3 this gives key n3, number B-3, block bb and origin b.
  return R"({"key":"n)" + std::to_string(i) + R"(","number":"B-)" + std::to_string(i) +
         R"(","blockId":"bb","origin":"b"})";
}

// Checks the order in which a pull asks for its pages, its limit of ten numbers pages before it
// turns to the intents, and when it counts as complete.
TEST_F(PeersNetwork, PullsPageThroughTheFeeds) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b", false);
  b.node->SetSiblings({a.AsSibling()});  // its certificate check knows a
  a.node->SetSiblings({b.AsSibling()});
  // Numbers: 12 pages of one row, revisions 1 to 12. Intents: one page at revision 20, whose
  // numbers come after the numbers cursor.
  FakeSibling fake(net_, 1, *b.node, [](const std::string& target) {
    const auto at = target.find("since=");
    const int since = std::stoi(target.substr(at + 6));
    if (target.starts_with("/peer/v1/numbers")) {
      // From 12 on the page is empty but carries revision 20, so the cursor jumps from 12 to 20
      // without a row.
      if (since >= 12) return json(200, R"({"rev":20,"more":false,"numbers":[]})");
      // The cursor goes up by one with each page: since=0 gives row 1 at revision 1, since=11
      // gives row 12 at revision 12, always with more to come.
      return json(200, R"({"rev":)" + std::to_string(since + 1) + R"(,"more":true,"numbers":[)" +
                           numberRow(since + 1) + "]}");
    }
    store::Intent in = ownIntent("b", "k-b1", "order.place", R"({"a":"x&y"})");
    in.origin = "b";
    in.state = "waiting";
    in.recorded_at = base::WallClock::now();
    store::IntentsPage page{20, {in}, false};
    return json(200, intentsAnswerOf(page));
  });
  // The 0 is only there to give the callable a result to hand back; what the pull did is read from
  // a's record and from the fake's list of requests.
  auto pull = [&] {
    net_.In(0, [&] {
      NodeTesting::Pull(*a.node, "b");
      return 0;
    });
  };
  // Copies the values out of a's record of b inside the callback, so nothing refers to the record
  // once Edit has returned.
  auto cursors = [&] {
    std::pair<std::int64_t, std::int64_t> out;
    bool complete = false;
    NodeTesting::Edit(*a.node, "b", [&](auto& s) {
      out = {s.numbers_since, s.intents_since};
      complete = s.pulled_once;
    });
    return std::make_tuple(out.first, out.second, complete);
  };
  pull();
  // Numbers with since=0 to 9 leave that cursor at 10, and the intents page then reaches revision
  // 20. As that is ahead of the numbers, they are asked for again with since=10, 11 and 12, ending
  // at 20: 14 requests.
  EXPECT_EQ(fake.Asked().size(), 10u + 1 + 3);  // 10 numbers pages, the intents, 3 more
  EXPECT_EQ(fake.Asked()[10], "/peer/v1/intents?since=0");
  EXPECT_EQ(fake.Asked()[11], "/peer/v1/numbers?since=10");
  EXPECT_EQ(cursors(), std::make_tuple(20, 20, false));  // 10 pages of numbers left it incomplete
  auto copies = a.store->Copies().PendingCopies(kBackground, {"b"}, 10);
  ASSERT_EQ(copies->intents.size(), 1u);
  EXPECT_EQ(copies->intents.at(0).payload, BytesOf(R"({"a":"x&y"})"));
  auto numbers = a.store->Numbers().PeerNumbers(kBackground, "a", "someone", {"b"}, 0, 50);
  EXPECT_EQ(numbers->numbers.size(), 12u);
  pull();
  // The second pull starts with both cursors at 20, meets no page limit and gets short final
  // pages, which is what marks the sibling as pulled completely.
  EXPECT_EQ(cursors(), std::make_tuple(20, 20, true));
}

// One page mixes a row to keep with rows that must not be kept, and a reads it twice. The good row
// has to survive its neighbours, and the log must not repeat itself.
TEST_F(PeersNetwork, RowsThatCannotBeKeptAreLeftOutAndSaidOnce) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b", false);
  b.node->SetSiblings({a.AsSibling()});
  a.node->SetSiblings({b.AsSibling()});
  FakeSibling fake(net_, 1, *b.node, [](const std::string& target) {
    if (target.starts_with("/peer/v1/numbers")) return json(200, R"({"rev":3,"more":false,"numbers":[]})");
    std::vector<store::Intent> rows;
    for (const auto& [key, kind, origin] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"k-kept", "order.place", "b"},
             {"k-card", "payment.taken", "b"},  // not a kind siblings copy
             {"k-own", "order.place", "a"},     // the puller's own: dropped without a word
             {"k-stranger", "order.place", "z"}}) {
      store::Intent in = ownIntent(origin, key, kind, "{}");
      in.origin = origin;
      in.state = "waiting";
      rows.push_back(std::move(in));
    }
    return json(200, intentsAnswerOf({3, rows, false}));
  });
  for (int i = 0; i < 2; ++i) {
    // Putting the cursor back makes the second pull read the same page again. Without this it
    // would ask from revision 3 on, and the single log line would prove less.
    NodeTesting::Edit(*a.node, "b", [](auto& s) { s.intents_since = 0; });
    net_.In(0, [&] {
      NodeTesting::Pull(*a.node, "b");
      return 0;
    });
  }
  // Asks for the origins a and z as well, so a row wrongly kept under either would show up here.
  auto copies = a.store->Copies().PendingCopies(kBackground, {"b", "a", "z"}, 10);
  ASSERT_EQ(copies->intents.size(), 1u);
  EXPECT_EQ(copies->intents.at(0).key, "k-kept");
  EXPECT_EQ(a.lines->Count({"a sibling sent intents this bridge cannot keep", "count=1"}), 1);
}

// Three of the six rows are kept, two of them with a mended reason, and three are refused for
// their payload. The page as a whole still counts as read, so one bad row cannot hold up the feed
// for good.
TEST_F(PeersNetwork, APageWithRowsThatAreNotJsonIsTakenAndTheCursorMovesPastThem) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b", false);
  b.node->SetSiblings({a.AsSibling()});
  a.node->SetSiblings({b.AsSibling()});
  // 599 arrays inside one object, so 600 levels, every one of them closed: the text is well formed
  // and only its depth is unusual.
  const std::string deep = [] {
    std::string d = "{\"a\":";
    for (int i = 0; i < 599; ++i) d += "[";
    for (int i = 0; i < 599; ++i) d += "]";
    return d + "}";
  }();
  // Captures by reference, which is sound because the string is declared before the fake and so
  // outlives it.
  FakeSibling fake(net_, 1, *b.node, [&](const std::string& target) {
    if (target.starts_with("/peer/v1/numbers"))
      return json(200, R"({"rev":7,"more":false,"numbers":[]})");
    std::vector<store::Intent> rows;
    for (const auto& [key, payload, reason] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"k-kept", "{}", ""},
             {"k-raw-reason", "{}", "REASON-1"},
             {"k-half-reason", "{}", "REASON-2"},
             {"k-raw-payload", R"({"a":"PAYLOAD"})", ""},
             {"k-deep", deep, ""},
             {"k-twice", R"({"total":1,"total":1000})", ""}}) {
      store::Intent in = ownIntent("b", key, "order.place", payload);
      in.origin = "b";
      in.state = "waiting";
      in.reason = reason;
      rows.push_back(std::move(in));
    }
    // The page is first written with plain marker words, which are then swapped for the broken
    // bytes in the finished text. The search is case-sensitive, so PAYLOAD finds the value and not
    // the key k-raw-payload.
    std::string page = intentsAnswerOf({7, rows, false});
    // What the writer never sends, as a sibling of another make might.
    page.replace(page.find("REASON-1"), 8, "bad \xff\xfe bytes");
    // The doubled backslash puts a JSON escape on the wire, the second half of a surrogate pair
    // without its first. The bytes themselves are plain ASCII, so only decoding the escape shows
    // the fault.
    page.replace(page.find("REASON-2"), 8, "half \\udc80 a pair");
    page.replace(page.find("PAYLOAD"), 7, "\xff");
    return json(200, page);
  });
  for (int i = 0; i < 2; ++i) {
    NodeTesting::Edit(*a.node, "b", [](auto& s) { s.intents_since = 0; });
    net_.In(0, [&] {
      NodeTesting::Pull(*a.node, "b");
      return 0;
    });
  }
  std::int64_t cursor = -1;
  NodeTesting::Edit(*a.node, "b", [&](auto& s) { cursor = s.intents_since; });
  // The cursor stands at the page's revision although half of its rows were refused.
  EXPECT_EQ(cursor, 7);
  auto copies = a.store->Copies().PendingCopies(kBackground, {"b"}, 10);
  ASSERT_TRUE(copies.Ok());
  std::map<std::string, std::string> reasons;
  for (const store::Intent& in : copies->intents) reasons[in.key] = in.reason;
  // A reason that does not read is mended and its row kept. A payload is never mended, since
  // copies must keep its bytes, so its row goes instead.
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"k-kept", ""},
                                                         {"k-raw-reason", "bad  bytes"},
                                                         {"k-half-reason", "half  a pair"}}));
  // The three are the raw byte in a payload, the deep nesting and the object that names total
  // twice. The second pull meets the same rows and adds no line.
  EXPECT_EQ(a.lines->Count({"a sibling sent intents this bridge cannot keep", "count=3"}), 1);
}

// The numbers feed's counterpart to the intents test before it: good rows on both sides of the bad
// ones must be kept, and the pull must go on to the intents.
TEST_F(PeersNetwork, ANumbersPageWithRowsThatDoNotReadIsTakenAndTheIntentsFollow) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b", false);
  b.node->SetSiblings({a.AsSibling()});
  a.node->SetSiblings({b.AsSibling()});
  FakeSibling fake(net_, 1, *b.node, [](const std::string& target) {
    // Only the first page has rows. Any later cursor gets the empty page at revision 9.
    if (target == "/peer/v1/numbers?since=0") {
      // Between good rows: a raw byte that is not UTF-8, a number that is not text, a row that is
      // not an object, and a number longer than any block gives (which reads, and so is dropped
      // without a word).
      return json(200, R"({"rev":7,"more":false,"numbers":[)" + numberRow(1) +
                           R"(,{"key":"n-bad","number":"B-)" + "\xff" +
                           R"(","blockId":"bb","origin":"b"},{"key":"n-int","number":7,)"
                           R"("blockId":"bb","origin":"b"},"n-text",{"key":"n-long","number":")" +
                           std::string(65, '9') + R"(","origin":"b"},)" + numberRow(2) + "]}");
    }
    if (target.starts_with("/peer/v1/numbers")) {
      return json(200, R"({"rev":9,"more":false,"numbers":[]})");
    }
    store::Intent in = ownIntent("b", "k-after", "order.place", "{}");
    in.origin = "b";
    in.state = "waiting";
    return json(200, intentsAnswerOf({9, {in}, false}));
  });
  for (int i = 0; i < 2; ++i) {
    // Both cursors go back, so the second pull meets the bad rows again and the log line could be
    // repeated if nothing held it back.
    NodeTesting::Edit(*a.node, "b", [](auto& s) { s.numbers_since = s.intents_since = 0; });
    net_.In(0, [&] {
      NodeTesting::Pull(*a.node, "b");
      return 0;
    });
  }
  std::pair<std::int64_t, std::int64_t> cursors;
  NodeTesting::Edit(*a.node, "b", [&](auto& s) { cursors = {s.numbers_since, s.intents_since}; });
  // The numbers page leads to 7 and the intents page to 9. The intents are then ahead, so the
  // numbers are asked for again with since=7, which brings them to 9 too.
  EXPECT_EQ(cursors, std::make_pair(std::int64_t{9}, std::int64_t{9}));
  auto numbers = a.store->Numbers().PeerNumbers(kBackground, "a", "someone", {"b"}, 0, 50);
  ASSERT_TRUE(numbers.Ok());
  std::vector<std::string> keys;
  for (const store::NumberCopy& n : numbers->numbers) keys.push_back(n.key);
  // n1 comes before the bad rows and n2 after them, so reading did not stop at the first bad one.
  EXPECT_EQ(keys, (std::vector<std::string>{"n1", "n2"}));
  auto copies = a.store->Copies().PendingCopies(kBackground, {"b"}, 10);
  ASSERT_TRUE(copies.Ok());
  ASSERT_EQ(copies->intents.size(), 1u);
  EXPECT_EQ(copies->intents.at(0).key, "k-after");
  // Counted are the raw byte, the number that is not text and the row that is not an object. The
  // overlong number is missing from the count, as it reads well and is dropped silently.
  EXPECT_EQ(a.lines->Count({"a sibling sent numbers this bridge cannot keep", "count=3"}), 1);
}

// Here the cursor must not move, unlike after rows that can never be kept: lack of room may pass,
// and an intent skipped now would not be offered again.
TEST_F(PeersNetwork, AFullStoreOfCopiesKeepsTheCursor) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b", false);
  b.node->SetSiblings({a.AsSibling()});  // its certificate check knows a
  a.node->SetSiblings({b.AsSibling(), SiblingOf("c", NewKey())});
  std::vector<store::Intent> held;
  // 5000 copies fill the store to its limit, so not even the single intent b offers fits. They
  // come from c, which shows that the limit covers the siblings together.
  for (int i = 0; i < 5000; ++i) {
    store::Intent in = ownIntent("c", "k-c" + std::to_string(i), "order.place", "{}");
    in.origin = "c";
    in.state = "waiting";
    held.push_back(std::move(in));
  }
  ASSERT_TRUE(a.store->Copies().TakeCopies(kBackground, "a", held).Ok());
  FakeSibling fake(net_, 1, *b.node, [](const std::string& target) {
    if (target.starts_with("/peer/v1/numbers")) return json(200, R"({"rev":3,"more":false,"numbers":[]})");
    store::Intent in = ownIntent("b", "k-b1", "order.place", "{}");
    in.origin = "b";
    in.state = "waiting";
    return json(200, intentsAnswerOf({3, {in}, false}));
  });
  // The cursor is deliberately not put back between the two pulls; whether it stayed where it was
  // is what is being tested.
  for (int i = 0; i < 2; ++i) {
    net_.In(0, [&] {
      NodeTesting::Pull(*a.node, "b");
      return 0;
    });
  }
  std::int64_t cursor = -1;
  NodeTesting::Edit(*a.node, "b", [&](auto& s) { cursor = s.intents_since; });
  EXPECT_EQ(cursor, 0);
  EXPECT_EQ(a.lines->Count("this bridge holds as many of its siblings' intents as it takes"), 1);
  // The second pull's last request again starts from 0, so the refused intent will come once there
  // is room.
  EXPECT_EQ(fake.Asked().back(), "/peer/v1/intents?since=0");
}

// Only TCP to b's peer port is blocked, so b's announcements still reach a over UDP. That
// separates a sibling that cannot be called from one that is silent.
TEST_F(PeersNetwork, HeardButTcpDroppedIsStoodInFor) {
  if (::quarnel::testing::RunQuiet("nft --version > /dev/null") != 0) GTEST_SKIP() << "no nft";
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b");
  a.node->SetSiblings({b.AsSibling()});
  b.node->SetSiblings({a.AsSibling()});
  const std::string nft = "ip netns exec " + net_.Host(1) + " nft ";
  ASSERT_EQ(::quarnel::testing::RunQuiet(nft + "add table inet qpeers"), 0);
  // The single quotes keep the shell from taking the semicolon as the end of the command. The
  // chain needs its table, and the rule needs the chain, so the three commands must run in this
  // order.
  ASSERT_EQ(::quarnel::testing::RunQuiet(
                nft + "'add chain inet qpeers input { type filter hook input priority 0; }'"),
            0);
  // Dropped, not rejected: a's connection attempts get no reply at all and have to run into their
  // timeout.
  ASSERT_EQ(::quarnel::testing::RunQuiet(nft + "add rule inet qpeers input tcp dport 47613 drop"), 0);
  run(a);
  run(b);
  ASSERT_TRUE(Eventually([&] { return a.Hears("b"); }));
  // Taken after the test has noticed that b is heard, so a little later than a itself noticed. The
  // lower bound is therefore 9 seconds, not the full 10.
  const auto heard_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return a.StandsInFor("b"); }, std::chrono::seconds(40)));
  EXPECT_GE(std::chrono::steady_clock::now() - heard_at, std::chrono::seconds(9));
  // b is stood in for although it is still heard, so silence was not the reason.
  EXPECT_TRUE(a.Hears("b"));
  // The line is written after the state it tells of is set, as the node logs outside its lock.
  const char* const unreachable = "a sibling is heard and cannot be called for 10 seconds";
  EXPECT_TRUE(Eventually([&] { return a.lines->Count(unreachable) > 0; }));
  EXPECT_EQ(a.lines->Count(unreachable), 1);
  // Calls work again: the next pull reaches it and the standing in ends.
  ASSERT_EQ(::quarnel::testing::RunQuiet(nft + "delete table inet qpeers"), 0);
  EXPECT_TRUE(Eventually([&] { return !a.StandsInFor("b"); }, std::chrono::seconds(45)));
}

// A sibling node in a process of its own on host `host`, which the test can stop and continue.
// Its standard error goes to a file that the test reads, and to the test's own at the end, so
// that whatever the process wrote (a sanitizer's report too) is still seen.
class NodeProcess {
 public:
  // Starts the program through ip netns exec, which replaces itself with it, so the process id
  // kept here is the node's own and signals reach it directly. The arguments are its directory, id
  // and private key, then the sibling's id, public key and address; their order is fixed by the
  // program that reads them.
  NodeProcess(const ShopNetwork& net, std::size_t host, const std::string& id, const TestKey& key,
              const Bridge& sibling) {
    // The helper program is looked for beside the running test binary, so the working directory
    // does not matter.
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "peers_test_node").string();
    std::vector<std::string> args = {"ip", "netns", "exec", net.Host(host), program,
                                     dir_.Path().string(), id,
                                     base::Base64Encode(key.key, base::Base64::kStd), sibling.id,
                                     sibling.key.public_key, ShopNetwork::Address(sibling.host)};
    // Holds pointers into the strings of args, which must therefore neither change nor go away
    // before the spawn. The closing null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The spawn reports failure by its return value. The id is then set to -1, so that Started and
    // the destructor see that there is no process.
    if (::posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~NodeProcess() {
    // Without this check a failed start would call kill with -1, which signals every process the
    // caller may signal, and these tests run as root.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    // SIGCONT goes first because a stopped process does not act on SIGTERM until it is continued,
    // and the wait would hang. Only after the wait is the log complete, and the directory holding
    // it still exists, as members are destroyed after this body.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::cerr << "the sibling process wrote:\n" << Log();
  }
  bool Started() const { return pid_ > 0; }
  // Call it only when Started holds; it does not check the id itself.
  void Signal(int sig) { ::kill(pid_, sig); }
  // Reads the whole file anew each time, so repeated calls see what the process has written since.
  std::string Log() const { return ::quarnel::testing::ReadFile(log_); }
  bool Logged(std::string_view part) const { return Log().find(part) != std::string::npos; }

 private:
  ::quarnel::testing::TempDir dir_{"peers-node"};
  // Must stay below the directory it is made from, since members are initialised in the order they
  // are declared.
  const std::string log_ = dir_.File("node.log");
  pid_t pid_ = -1;
};

// b needs a process of its own here: SIGSTOP halts a whole process, so a node inside the test
// would take a and the test down with it.
TEST_F(PeersNetwork, AStoppedSiblingIsStoodInForAndAContinuedOneIsNot) {
  Bridge& a = bridge(0, "a");
  const TestKey b_key = NewKey();
  a.node->SetSiblings({SiblingOf("b", b_key, {ShopNetwork::Address(1)})});
  NodeProcess b(net_, 1, "b", b_key, a);
  ASSERT_TRUE(b.Started());
  run(a);
  ASSERT_TRUE(Eventually([&] { return a.Hears("b"); }, std::chrono::seconds(20)));
  // Pulled once completely, so that its unchanged announcements ask for no pull.
  ASSERT_TRUE(Eventually([&] {
    bool pulled = false;
    NodeTesting::Edit(*a.node, "b", [&](auto& s) { pulled = s.pulled_once; });
    return pulled;
  }));
  ASSERT_FALSE(a.StandsInFor("b"));

  // A stopped process keeps its sockets open, so datagrams and connections for b go on queueing in
  // the kernel and are read in a burst once it continues.
  b.Signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return a.StandsInFor("b"); }, std::chrono::seconds(40)));
  const auto stood_in = std::chrono::steady_clock::now() - stopped;
  // Measured from the stop, while the last announcement a heard came before it, so the time is
  // allowed a range instead of one exact value.
  EXPECT_GE(stood_in, std::chrono::seconds(17));
  EXPECT_LE(stood_in, std::chrono::seconds(25));
  // Each line is written just after the change it tells of.
  EXPECT_TRUE(a.lines->WaitFor("a sibling is silent"));
  EXPECT_EQ(a.lines->Count("a sibling is silent"), 1);

  b.Signal(SIGCONT);
  const auto continued = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return a.Hears("b"); }, std::chrono::seconds(10)))
      << "a:\n" << a.lines->All() << "b:\n" << b.Log();
  // b saw its own stop, wherever it landed, and took a, which ran all along, for silent at no
  // time.
  EXPECT_TRUE(Eventually([&] { return b.Logged("this bridge did not run for a while"); }));
  ASSERT_TRUE(Eventually([&] { return !a.StandsInFor("b"); }, std::chrono::seconds(40)));
  const auto stood_down = std::chrono::steady_clock::now() - continued;
  EXPECT_GE(stood_down, std::chrono::seconds(9));
  EXPECT_LE(stood_down, std::chrono::seconds(15));
  EXPECT_TRUE(a.lines->WaitFor("this bridge no longer stands in for it"));
  EXPECT_EQ(a.lines->Count("this bridge no longer stands in for it"), 1);
  // Nor did b take a for one that keeps starting again: a's announcements that waited in b's
  // socket through the stop, more than b's limits let through at once, and a's calls that
  // waited there, read in whatever order, are no new start of a's.
  EXPECT_FALSE(b.Logged("a sibling is silent")) << b.Log();
  EXPECT_FALSE(b.Logged("a sibling keeps starting again")) << b.Log();
}

// A sibling whose lives keep ending (a second each, started again 5 s later, as under a unit's
// restart delay) is stood in for from its second new start, seen by the jump of its
// announcements' numbers; once one life runs 10 s with its calls working, the stand-in ends.
TEST_F(PeersNetwork, ASiblingInARestartLoopIsStoodInForUntilALifeRunsTenSeconds) {
  Bridge& a = bridge(0, "a");
  const TestKey b_key = NewKey();
  a.node->SetSiblings({SiblingOf("b", b_key, {ShopNetwork::Address(1)})});
  run(a);
  // Gives 0 as long as no announcement of b's has been accepted, so the first life also passes the
  // comparison with the value noted before it.
  auto lastSeq = [&] {
    std::uint64_t seq = 0;
    NodeTesting::Edit(*a.node, "b", [&](auto& s) { seq = s.seq_seen ? s.last_seq : 0; });
    return seq;
  };
  for (int life = 0; life < 3; ++life) {
    const std::uint64_t before = lastSeq();
    {
      NodeProcess b(net_, 1, "b", b_key, a);
      ASSERT_TRUE(b.Started());
      // A number above the one noted before this life shows that a has heard this very process and
      // not a leftover from the one before. It relies on each life numbering its announcements
      // above the last.
      ASSERT_TRUE(Eventually([&] { return lastSeq() > before; }, std::chrono::seconds(20)))
          << "life " << life << ":\n"
          << b.Log();
      std::this_thread::sleep_for(std::chrono::seconds(1));  // its life
    }
    if (life < 2) std::this_thread::sleep_for(std::chrono::seconds(5));  // its restart delay
  }
  EXPECT_TRUE(Eventually([&] { return a.StandsInFor("b"); }, std::chrono::seconds(5)))
      << a.lines->All();
  EXPECT_TRUE(a.lines->WaitFor("a sibling keeps starting again"));

  // Has the same id and key as the earlier lives, so to a it is the same sibling starting once
  // more.
  NodeProcess b(net_, 1, "b", b_key, a);  // a life that lasts
  ASSERT_TRUE(b.Started());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !a.StandsInFor("b"); }, std::chrono::seconds(40)))
      << a.lines->All();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(a.lines->WaitFor("this bridge no longer stands in for it"));
}

}  // namespace
}  // namespace quarnel::peers
