// The relay of the pages' tickets to the siblings that drive their printers, and the receipt
// questions, against siblings' peer ports on a private network of namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/mutex.h"
#include "peers/testing/network.h"
#include "printers/queue.h"
#include "printers/store_roles.h"
#include "store/fiscal.h"
#include "store/spool.h"
#include "store/testing/store.h"
#include "support/eventually.h"
#include "uplink/uplink.h"

namespace quarnel::peers {
namespace {

using namespace std::chrono_literals;
using ::quarnel::testing::ShopNetwork;
using testing::Bridge;
using testing::BytesOf;
using testing::FakeClocks;
using testing::FakeSibling;
using testing::json;
using testing::kBackground;
using testing::PeersNetwork;
using testing::SiblingOf;

// What a sibling's peer port answers.
struct Reply {
  int status = 200;
  std::string body;
  std::string retry_after = "";  // empty: no header
};

http::Response answerOf(const Reply& r) {
  http::Response res = json(r.status, r.body);
  if (!r.retry_after.empty()) res.headers.Set("Retry-After", r.retry_after);
  return res;
}

const Reply kTaken{200, R"({"state":"printed"})"};

// The sibling's printers as the server lists them to this bridge; "p1" is this bridge's own.
std::vector<Printer> printersOfB() {
  return {{"b-tcp", "Kitchen", "tcp", "192.168.78.50:9100", ""},
          {"b-queue", "Bar", "queue", "Bar printer", ""},
          {"b-serial", "Till", "serial", "COM3", ""},
          {"p1", "Shared", "queue", "Front", ""}};
}

class RelayNetwork : public PeersNetwork {
 protected:
  Options clocked() {
    return Options{clock_.WallFn(), [] { return std::vector<netif::IPv4>{}; }, clock_.SteadyFn()};
  }
  // Moves the test clocks to `at` after the start.
  void at(base::Duration t) { clock_.Advance(start_ + t - clock_.Steady()); }
  void relay(Bridge& a) {
    net_.In(0, [&] {
      NodeTesting::Relay(*a.node);
      return 0;
    });
  }
  // Bridge b on host 1, listing a (on its clock) as its sibling and listed by a with its
  // printers.
  Bridge& siblingOf(Bridge& a) {
    Bridge& b = bridge(1, "b", false);
    b.node->SetSiblings({a.AsSibling()});  // its certificate check knows a
    Sibling listed = b.AsSibling();
    listed.printers = printersOfB();
    a.node->SetSiblings({listed});
    return b;
  }
  // Bridge c on host 2 beside b: a lists both with their printers (c's one queue "c-queue")
  // and has heard both for a minute.
  Bridge& heardBeside(Bridge& a, Bridge& b) {
    Bridge& c = bridge(2, "c", false);
    c.node->SetSiblings({a.AsSibling()});
    Sibling listed_b = b.AsSibling();
    listed_b.printers = printersOfB();
    Sibling listed_c = c.AsSibling();
    listed_c.printers = {{"c-queue", "Terrace", "queue", "Terrace printer", ""}};
    a.node->SetSiblings({listed_b, listed_c});
    for (const char* id : {"b", "c"}) heardForAMinute(a, id);
    return c;
  }
  // a has heard its sibling `id` for a minute, until now.
  void heardForAMinute(Bridge& a, const std::string& id) {
    NodeTesting::Edit(*a.node, id, [&](auto& s) {
      s.last_heard = clock_.Steady();
      s.heard_since = clock_.Steady() - 60s;
    });
  }
  store::Entry entry(Bridge& a, const std::string& page_key) {
    auto got = a.store->Tickets().LocalEntry(kBackground, page_key);
    EXPECT_TRUE(got.Ok() && got->has_value()) << page_key;
    return got.Ok() && got->has_value() ? **got : store::Entry{};
  }

  FakeClocks clock_;
  const base::SteadyTime start_ = clock_.Steady();
};

// How this bridge sees the sibling when the pass runs.
enum class Seen { kHeard, kStoodIn, kUnreachable, kSilentStoodIn };

TEST_F(RelayNetwork, WhatBecomesOfATicketHandedToItsPrintersBridge) {
  struct Case {
    std::string name;
    Seen seen;
    base::Duration heard_for;     // how long its present heard stretch has lasted
    std::string printer;          // the ticket's printer
    std::optional<Reply> reply;   // none: nothing answers at the sibling's address
    std::string page_key;
    bool second;                  // a second ticket for the same printer comes after it
    // After the pass:
    int offered;                  // tickets that reached the sibling
    store::State state;
    std::string detail;           // what the ticket's detail begins with
    // When it is offered again, to a sibling that then takes it (none: not in this test), and
    // what became of the second ticket by the pass just before that.
    std::optional<base::Duration> again;
    store::State second_before = store::State::kSpooled;
    // The sibling's answer comes this long after the pass began, on the test's clock.
    base::Duration answers_in = 0s;
  };
  const std::string unknown_printer =
      R"({"error":"unknown_printer","message":"printerId must be one of this bridge's printers"})";
  const std::vector<Case> cases = {
      {"a stood-in sibling's network printer prints here", Seen::kStoodIn, 5s, "b-tcp", kTaken,
       "t1", false, 0, store::State::kSpooled, "", std::nullopt},
      {"a sibling listing one of this bridge's own printers", Seen::kHeard, 60s, "p1", kTaken, "t1",
       false, 0, store::State::kSpooled, "", std::nullopt},
      {"a queue printer of a heard sibling that cannot be called", Seen::kUnreachable, 60s,
       "b-queue", std::nullopt, "t1", true, 0, store::State::kSpooled,
       "its printer's own bridge could not be reached: ", 2s},
      {"a silent sibling's serial printer waits until it is heard", Seen::kSilentStoodIn, 0s,
       "b-serial", kTaken, "t1", false, 0, store::State::kSpooled, "", 0s},
      {"a sibling answering forwarded", Seen::kHeard, 60s, "b-tcp",
       Reply{200, R"({"state":"forwarded"})"}, "t1", false, 1, store::State::kForwarded, "spooled",
       std::nullopt},
      {"a sibling answering printed", Seen::kHeard, 60s, "b-queue", kTaken, "t1", false, 1,
       store::State::kForwarded, "printed", std::nullopt},
      {"a page key that itself begins with local:", Seen::kHeard, 60s, "b-queue", kTaken,
       "local:t1", false, 1, store::State::kForwarded, "printed", std::nullopt},
      {"a full queue at the sibling", Seen::kHeard, 60s, "b-queue",
       Reply{429,
             R"({"error":"printer_backlog","message":"this printer has as many of the pages' tickets waiting as it takes"})",
             "30"},
       "t1", true, 1, store::State::kSpooled,
       "the printer's own bridge would not take it: printer_backlog: this printer has as many of "
       "the pages' tickets waiting as it takes",
       30s, store::State::kForwarded},
      {"an unknown printer 10 s after the sibling was heard again", Seen::kHeard, 10s, "b-queue",
       Reply{422, unknown_printer}, "t1", false, 1, store::State::kSpooled,
       "the printer's own bridge would not take it: unknown_printer: printerId must be one of "
       "this bridge's printers",
       5s},
      {"an unknown printer after 30 s of being heard", Seen::kHeard, 30s, "b-queue",
       Reply{422, unknown_printer}, "t1", false, 1, store::State::kSpooled,
       "the printer's own bridge would not take it: unknown_printer: ", 60s},
      {"another refusal soon after the sibling was heard again", Seen::kHeard, 10s, "b-queue",
       Reply{409, R"({"error":"key_used","message":"this key was used for a ticket on another printer"})"},
       "t1", false, 1, store::State::kSpooled,
       "the printer's own bridge would not take it: key_used: this key was used", 60s},
      // The waits count from the refusal, not from the pass's start.
      {"an unknown printer refused 4 s into the pass", Seen::kHeard, 10s, "b-queue",
       Reply{422, unknown_printer}, "t1", false, 1, store::State::kSpooled,
       "the printer's own bridge would not take it: unknown_printer: ", 9s, store::State::kSpooled,
       4s},
      {"a full queue refused 4 s into the pass", Seen::kHeard, 60s, "b-queue",
       Reply{
           429,
           R"({"error":"printer_backlog","message":"this printer has as many of the pages' tickets waiting as it takes"})",
           "30"},
       "t1", false, 1, store::State::kSpooled,
       "the printer's own bridge would not take it: printer_backlog: ", 34s, store::State::kSpooled,
       4s},
  };
  const base::Bytes first_bytes = BytesOf("\x1b@first ticket\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(0s);
    Bridge& a = bridge(0, "a", false, clocked());
    Bridge& b = siblingOf(a);
    NodeTesting::Edit(*a.node, "b", [&](auto& s) {
      if (c.seen != Seen::kSilentStoodIn) {
        s.last_heard = clock_.Steady();
        s.heard_since = clock_.Steady() - c.heard_for;
      }
      s.standing = c.seen == Seen::kStoodIn || c.seen == Seen::kSilentStoodIn;
      s.unreachable = c.seen == Seen::kUnreachable;
    });
    ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, c.page_key, c.printer, first_bytes).Ok());
    if (c.second) {
      ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "t2", c.printer, BytesOf("2")).Ok());
    }
    auto taking = std::make_shared<std::atomic<bool>>(false);
    const Reply reply = c.reply.value_or(kTaken);
    auto answer = [this, taking, reply, answers_in = c.answers_in](const std::string&) {
      if (*taking) return answerOf(kTaken);
      clock_.Advance(answers_in);
      return answerOf(reply);
    };
    std::unique_ptr<FakeSibling> fake;
    if (c.reply) fake = std::make_unique<FakeSibling>(net_, 1, *b.node, answer);

    relay(a);
    EXPECT_FALSE(NodeTesting::Relaying(*a.node));
    const std::vector<std::string> bodies = fake ? fake->Bodies() : std::vector<std::string>{};
    EXPECT_EQ(static_cast<int>(bodies.size()), c.offered);
    if (!bodies.empty()) {
      // The page's own key, without the spool's "local:" in front.
      auto sent = base::ParseJson(bodies[0]);
      ASSERT_TRUE(sent.Ok() && sent->is_object()) << bodies[0];
      const boost::json::object& o = sent->as_object();
      EXPECT_EQ(o.at("key").as_string(), c.page_key);
      EXPECT_EQ(o.at("printerId").as_string(), c.printer);
      EXPECT_EQ(o.at("bytesBase64").as_string(),
                base::Base64Encode(first_bytes, base::Base64::kStd));
    }
    const store::Entry first = entry(a, c.page_key);
    EXPECT_EQ(first.state, c.state);
    EXPECT_TRUE(first.detail.starts_with(c.detail)) << first.detail;
    if (c.detail.empty()) {
      EXPECT_EQ(first.detail, "");
    }
    EXPECT_EQ(first.forwarded_to, c.state == store::State::kForwarded ? "b" : "");
    if (c.second) {
      const store::Entry second = entry(a, "t2");
      EXPECT_EQ(second.state, store::State::kSpooled);
      EXPECT_EQ(second.detail, "");
    }
    // A refusal is said; a sibling that cannot be reached is not, and nothing is an error.
    const bool refused = c.offered > 0 && c.reply->status >= 300;
    EXPECT_EQ(a.lines->Count({"level=WARN", "a sibling would not take a page's ticket"}),
              refused ? 1 : 0);
    EXPECT_EQ(a.lines->Count("level=WARN"), refused ? 1 : 0) << a.lines->All();
    EXPECT_EQ(a.lines->Count("level=ERROR"), 0) << a.lines->All();

    if (c.again) {
      taking->store(true);
      if (!fake) fake = std::make_unique<FakeSibling>(net_, 1, *b.node, answer);
      if (*c.again > 0s) {
        at(*c.again - 1s);
        NodeTesting::Answered(*a.node, "b");
        relay(a);
        EXPECT_EQ(entry(a, c.page_key).state, store::State::kSpooled);
        if (c.second) {
          EXPECT_EQ(entry(a, "t2").state, c.second_before);
        }
      }
      at(*c.again);
      NodeTesting::Answered(*a.node, "b");
      relay(a);
      const store::Entry taken = entry(a, c.page_key);
      EXPECT_EQ(taken.state, store::State::kForwarded);
      EXPECT_EQ(taken.detail, "printed");
      if (c.second) {
        EXPECT_EQ(entry(a, "t2").state, store::State::kForwarded);
      }
    }
    if (auto client = NodeTesting::ClientOf(*a.node, "b")) client->CloseIdle();
  }
}

constexpr std::string_view kNoAnswerDetail =
    "handed to its printer's own bridge, which did not answer; it is offered to it again and "
    "not printed here, since that bridge may have printed it";

// What the printer manager would print next on `printer` when it is lent to this bridge.
std::string printableHere(Bridge& a, const std::string& printer) {
  auto next = a.store->Printing().NextOf(kBackground, {printer}, {printer});
  EXPECT_TRUE(next.Ok());
  return next.Ok() && next->has_value() ? (*next)->key : "none";
}

// The key of a hand-over's body.
std::string handedKey(const std::string& body) {
  auto sent = base::ParseJson(body);
  if (!sent.Ok() || !sent->is_object() || !sent->as_object().contains("key")) return "";
  return std::string(sent->as_object().at("key").as_string());
}

// An answer the caller never reads: the connection closes without a byte.
http::Response closeWithoutAnswer() {
  http::Response res;
  res.take_over = [](http::RawConnection&) {};
  return res;
}

// Waits until the caller hangs up; what it then answers goes nowhere.
http::Response stallUntilTheCallerGoes(const http::Request& req) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  (void)req.Context().WaitFor(lock, cv, 30s, [] { return false; });
  return answerOf(kTaken);
}

// A hand-over that failed before any of its request was written leaves the ticket here, to be
// printed here while this bridge stands in; one that failed after leaves it with the sibling,
// which may have taken it: offered to it again, never printed here. The spool names the
// sibling before the request goes out.
TEST_F(RelayNetwork, AHandOverThatFailsAfterItsRequestWentOutStaysWithItsSibling) {
  enum class How {
    kNothingListens,
    kRefusesConnections,
    kClosesUnanswered,
    kStalls,
    kClosesKept,
    kStallsKept,
    kStallsKeptAndNew,
    kAnswersUnreadably
  };
  struct Case {
    std::string name;
    How how;
    bool sent;  // some of the hand-over's request reached the sibling
    std::string error = "";  // what the line's error begins with, when the case says
  };
  // Limits shorter than the usual 10 s for the answer's head and 15 s for the call, which the
  // cases would wait out; the call's leaves room after the head's to dial afresh.
  const CallLimits limits{.head = 2s, .call = 4s};
  const std::string address = ShopNetwork::Address(1) + ":" + std::to_string(kDefaultPeerPort);
  const std::string not_dialled = ", and a new connection could not be made: dial " + address;
  const std::vector<Case> cases = {
      {"nothing listens at its address", How::kNothingListens, false},
      {"it closes every connection before the handshake", How::kRefusesConnections, false},
      {"it reads the request and closes without an answer", How::kClosesUnanswered, true},
      {"it reads the request and answers nothing within the time", How::kStalls, true},
      {"it reads the request on the kept connection, closes it and takes no new one",
       How::kClosesKept, true, "call " + address + ": "},
      {"it reads the request on the kept connection, answers nothing and takes no new one",
       How::kStallsKept, true,
       "call " + address + ": the request went out and no answer came within 2s" + not_dialled},
      {"it reads the request on the kept connection and again on a new one, answering neither",
       How::kStallsKeptAndNew, true,
       "call " + address +
           ": the request went out and no answer came within 2s, and it was sent again on a "
           "new connection: "},
      {"it takes the request and its success cannot be read", How::kAnswersUnreadably, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(0s);
    Options options = clocked();
    options.calls = limits;
    Bridge& a = bridge(0, "a", false, options);
    Bridge& b = siblingOf(a);
    heardForAMinute(a, "b");
    // The kept connection is the one a first ticket was handed over on, in the same pass.
    const bool on_kept = c.how == How::kClosesKept || c.how == How::kStallsKept ||
                         c.how == How::kStallsKeptAndNew;
    if (on_kept) {
      ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "t0", "b-queue", BytesOf("0")).Ok());
    }
    ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "t1", "b-queue", BytesOf("1")).Ok());

    auto refusing = std::make_shared<std::atomic<bool>>(c.how == How::kRefusesConnections);
    auto answering = std::make_shared<std::atomic<bool>>(false);
    // t1 as the request came, under a lock: a call that ends without an answer orders nothing
    // for ThreadSanitizer between the fake's write and the test's read.
    struct Seen {
      base::Mutex mu;
      std::optional<store::Entry> entry GUARDED_BY(mu);
    };
    auto seen = std::make_shared<Seen>();
    Bridge* here = &a;
    std::unique_ptr<FakeSibling> fake;
    auto start = [&] {
      fake = std::make_unique<FakeSibling>(
          net_, 1, *b.node,
          FakeSibling::Handle([=, how = c.how](http::Request& req) -> http::Response {
            if (*answering || req.Target() != "/peer/v1/print") return answerOf(kTaken);
            auto held = here->store->Tickets().LocalEntry(kBackground, "t1");
            bool t1 = false;
            {
              base::MutexLock lock(seen->mu);
              if (held.Ok() && held->has_value() && (*held)->state == store::State::kForwarding) {
                seen->entry = **held;
              }
              t1 = seen->entry.has_value();
            }
            const bool on_kept = how == How::kClosesKept || how == How::kStallsKept ||
                                 how == How::kStallsKeptAndNew;
            if (on_kept && !t1) return answerOf(kTaken);  // t0
            if (how == How::kClosesKept || how == How::kStallsKept) *refusing = true;
            if (how == How::kStalls || how == How::kStallsKept || how == How::kStallsKeptAndNew) {
              return stallUntilTheCallerGoes(req);
            }
            if (how == How::kAnswersUnreadably) return answerOf({200, R"({"state":)"});
            return closeWithoutAnswer();
          }),
          [refusing](const http::Endpoints&) -> std::unique_ptr<http::Admission> {
            if (*refusing) return nullptr;
            return std::make_unique<http::Admission>();
          });
    };
    if (c.how != How::kNothingListens) start();

    // The node's time for the pass ends before the answer's head has had its own limit, but
    // where the head is waited for on the kept connection until that limit ends.
    net_.In(0, [&] {
      NodeTesting::Relay(*a.node, on_kept ? kBackground : kBackground.WithTimeout(1500ms));
      return 0;
    });
    const store::Entry after = entry(a, "t1");
    if (c.sent) {
      EXPECT_EQ(after.state, store::State::kForwarding);
      EXPECT_EQ(after.detail, kNoAnswerDetail);
      EXPECT_EQ(after.forwarded_to, "b");
      EXPECT_EQ(printableHere(a, "b-queue"), "none");
      base::MutexLock lock(seen->mu);
      ASSERT_TRUE(seen->entry.has_value());
      EXPECT_EQ(seen->entry->forwarded_to, "b");  // named before the request went out
      EXPECT_EQ(a.lines->Count({"level=WARN", "which did not answer", "sibling=\"bridge b\"",
                                "error=\"" + c.error}),
                1)
          << a.lines->All();
      if (on_kept && c.how != How::kStallsKeptAndNew) {
        EXPECT_EQ(a.lines->Count(not_dialled), 1) << a.lines->All();
      }
    } else {
      EXPECT_EQ(after.state, store::State::kSpooled);
      EXPECT_TRUE(after.detail.starts_with("its printer's own bridge could not be reached: "))
          << after.detail;
      EXPECT_EQ(after.forwarded_to, "");
      EXPECT_EQ(printableHere(a, "b-queue"), "local:t1");
      EXPECT_EQ(a.lines->Count("level=WARN"), 0) << a.lines->All();
    }
    EXPECT_EQ(a.lines->Count("level=ERROR"), 0) << a.lines->All();

    // Once the sibling answers, after its rest, it is offered the ticket and takes it.
    *answering = true;
    *refusing = false;
    if (!fake) start();
    at(2s);
    relay(a);
    const store::Entry taken = entry(a, "t1");
    EXPECT_EQ(taken.state, store::State::kForwarded);
    EXPECT_EQ(taken.detail, "printed");
    EXPECT_EQ(taken.forwarded_to, "b");
    if (auto client = NodeTesting::ClientOf(*a.node, "b")) client->CloseIdle();
  }
}

// A bridge that stops closes its end of the connection this bridge kept to it. A hand-over
// after that is not written to the closed connection, which nothing reads: it goes out on a
// fresh one as one not sent before. So when the sibling is gone the ticket stays here, to be
// printed here while this bridge stands in; when it is back at once, it takes it.
TEST_F(RelayNetwork, AHandOverAfterTheSiblingClosedItsKeptConnectionGoesOutAfresh) {
  struct Case {
    std::string name;
    bool back;  // the sibling's peer port answers again
  };
  for (const Case& c : {Case{"it is gone", false}, Case{"it is back at once", true}}) {
    SCOPED_TRACE(c.name);
    at(0s);
    Bridge& a = bridge(0, "a", false, clocked());
    Bridge& b = siblingOf(a);
    heardForAMinute(a, "b");
    ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "t0", "b-queue", BytesOf("0")).Ok());
    auto fake = std::make_unique<FakeSibling>(net_, 1, *b.node,
                                              [](const std::string&) { return answerOf(kTaken); });
    relay(a);
    ASSERT_EQ(entry(a, "t0").state, store::State::kForwarded);

    fake.reset();  // it stops, and with it the connection this bridge kept
    if (c.back) {
      fake = std::make_unique<FakeSibling>(net_, 1, *b.node,
                                           [](const std::string&) { return answerOf(kTaken); });
    }
    ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "t1", "b-queue", BytesOf("1")).Ok());
    relay(a);
    const store::Entry after = entry(a, "t1");
    if (c.back) {
      EXPECT_EQ(after.state, store::State::kForwarded);
      EXPECT_EQ(after.detail, "printed");
      ASSERT_EQ(fake->Bodies().size(), 1u);
      EXPECT_EQ(handedKey(fake->Bodies()[0]), "t1");
    } else {
      EXPECT_EQ(after.state, store::State::kSpooled);
      EXPECT_TRUE(after.detail.starts_with("its printer's own bridge could not be reached: "))
          << after.detail;
      EXPECT_EQ(after.forwarded_to, "");
      EXPECT_EQ(printableHere(a, "b-queue"), "local:t1");
    }
    EXPECT_EQ(a.lines->Count("level=WARN"), 0) << a.lines->All();
    EXPECT_EQ(a.lines->Count("level=ERROR"), 0) << a.lines->All();
    if (auto client = NodeTesting::ClientOf(*a.node, "b")) client->CloseIdle();
  }
}

// A sibling freezes as a hand-over reaches it: it reads the request only when it runs again,
// and takes the ticket then. This bridge stands in for it meanwhile without printing that
// ticket, offers it to that sibling alone, and records the state the sibling answers once it
// runs again: the ticket is printed once, by the sibling.
TEST_F(RelayNetwork, ATicketHandedToASiblingThatFreezesIsPrintedOnce) {
  at(0s);
  Bridge& a = bridge(0, "a", false, clocked());
  Bridge& b = siblingOf(a);
  heardForAMinute(a, "b");
  ASSERT_TRUE(
      a.store->Tickets().AcceptLocal(kBackground, "t1", "b-tcp", BytesOf("ticket one")).Ok());

  // The printer b-tcp, which either bridge may drive: what it received, in order. The sibling
  // prints a ticket the first time its key reaches it and answers a key it holds with its
  // state, as its spool does.
  struct Printer {
    base::Mutex mu;
    std::vector<std::string> received GUARDED_BY(mu);
    std::set<std::string> held GUARDED_BY(mu);
    std::size_t read GUARDED_BY(mu) = 0;  // the hand-overs the sibling has read
    bool frozen GUARDED_BY(mu) = true;
  };
  auto printer = std::make_shared<Printer>();
  FakeSibling fake(net_, 1, *b.node, FakeSibling::Handle([printer](http::Request& req) {
                     bool frozen = false;
                     {
                       base::MutexLock lock(printer->mu);
                       frozen = printer->frozen;
                     }
                     if (frozen) stallUntilTheCallerGoes(req);
                     return answerOf(kTaken);
                   }));
  // What the sibling does with the hand-overs that reached it, once it runs.
  auto siblingRuns = [&] {
    const std::vector<std::string> bodies = fake.Bodies();
    base::MutexLock lock(printer->mu);
    for (; printer->read < bodies.size(); ++printer->read) {
      const std::string& body = bodies[printer->read];
      if (!printer->held.insert(handedKey(body)).second) continue;
      auto sent = base::ParseJson(body);
      ASSERT_TRUE(sent.Ok() && sent->is_object());
      auto bytes =
          base::Base64Decode(sent->as_object().at("bytesBase64").as_string(), base::Base64::kStd);
      ASSERT_TRUE(bytes.Ok());
      printer->received.emplace_back(bytes->begin(), bytes->end());
    }
  };
  // What this bridge prints on the printer while it drives it.
  auto thisBridgePrints = [&] {
    auto next = a.store->Printing().NextOf(kBackground, {"b-tcp"}, {"b-tcp"});
    ASSERT_TRUE(next.Ok());
    if (!next->has_value()) return;
    ASSERT_TRUE(a.store->Printing().Begin(kBackground, (*next)->key).Ok());
    ASSERT_TRUE(a.store->Printing().Printed(kBackground, (*next)->key).Ok());
    base::MutexLock lock(printer->mu);
    printer->received.emplace_back((*next)->bytes.begin(), (*next)->bytes.end());
  };
  auto pass = [&](base::Duration within) {
    net_.In(0, [&] {
      NodeTesting::Relay(*a.node, kBackground.WithTimeout(within));
      return 0;
    });
  };

  pass(1500ms);
  siblingRuns();  // the frozen sibling reads the request when it runs again
  EXPECT_EQ(fake.Bodies().size(), 1u);
  EXPECT_EQ(entry(a, "t1").state, store::State::kForwarding);
  EXPECT_EQ(entry(a, "t1").forwarded_to, "b");

  // Silent: this bridge stands in and drives its network printer, without that ticket.
  at(30s);
  NodeTesting::Edit(*a.node, "b", [&](auto& s) { s.standing = true; });
  thisBridgePrints();
  pass(1500ms);
  EXPECT_EQ(fake.Bodies().size(), 1u);  // a silent sibling is offered nothing

  // Heard again but still frozen: offered to it once more, though this bridge stands in.
  NodeTesting::Edit(*a.node, "b", [&](auto& s) { s.last_heard = clock_.Steady(); });
  pass(1500ms);
  siblingRuns();
  thisBridgePrints();
  EXPECT_EQ(fake.Bodies().size(), 2u);
  EXPECT_EQ(entry(a, "t1").state, store::State::kForwarding);

  // It runs again and answers: the hand-over is recorded with the state it gives.
  {
    base::MutexLock lock(printer->mu);
    printer->frozen = false;
  }
  at(40s);
  NodeTesting::Answered(*a.node, "b");
  NodeTesting::Edit(*a.node, "b", [&](auto& s) { s.standing = false; });
  pass(15s);
  siblingRuns();
  thisBridgePrints();
  const store::Entry taken = entry(a, "t1");
  EXPECT_EQ(taken.state, store::State::kForwarded);
  EXPECT_EQ(taken.detail, "printed");
  EXPECT_EQ(taken.forwarded_to, "b");
  EXPECT_EQ(fake.Bodies().size(), 3u);
  {
    base::MutexLock lock(printer->mu);
    EXPECT_EQ(printer->received, (std::vector<std::string>{"ticket one"}));
  }
  EXPECT_EQ(a.lines->Count("level=ERROR"), 0) << a.lines->All();
  if (auto client = NodeTesting::ClientOf(*a.node, "b")) client->CloseIdle();
}

// A ticket handed to `sibling` before, which did not answer.
void inDoubt(Bridge& a, const std::string& page_key, const std::string& printer,
             const std::string& sibling) {
  const std::string key = "local:" + page_key;
  ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, page_key, printer, BytesOf("x")).Ok());
  ASSERT_TRUE(a.store->Tickets().ClaimForward(kBackground, key).Ok());
  ASSERT_TRUE(a.store->Tickets().SendingTo(kBackground, key, sibling).Ok());
  ASSERT_TRUE(a.store->Tickets().Unanswered(kBackground, key, kNoAnswerDetail).Ok());
}

// Offered again, a ticket that its sibling did not answer ends with what the sibling answers:
// taken, it is recorded so; refused with the peer port's word that it found no ticket under the
// key, it was never taken there and waits here as any other; any other refusal (who calls, how
// often, or an earlier build's, which does not say what it holds) keeps it with the sibling.
// The detail says what the sibling answered.
TEST_F(RelayNetwork, AnUnansweredTicketEndsWithWhatItsSiblingAnswers) {
  struct Case {
    std::string name;
    Reply reply;
    store::State state;
    std::string forwarded_to;
    std::string detail;  // what the detail begins with
  };
  const std::vector<Case> cases = {
      {"taken", kTaken, store::State::kForwarded, "b", "printed"},
      {"its printer no longer listed",
       Reply{
           422,
           R"({"error":"unknown_printer","message":"printerId must be one of this bridge's printers","held":false})"},
       store::State::kSpooled, "",
       "the printer's own bridge would not take it: unknown_printer: printerId must be one"},
      {"the key held for another printer",
       Reply{
           409,
           R"({"error":"key_used","message":"this key was used for a ticket on another printer","held":false})"},
       store::State::kSpooled, "", "the printer's own bridge would not take it: key_used: "},
      {"a full queue",
       Reply{429, R"({"error":"printer_backlog","message":"full","held":false})", "30"},
       store::State::kSpooled, "", "the printer's own bridge would not take it: printer_backlog"},
      {"its printer no longer listed, from an earlier build that does not say what it holds",
       Reply{
           422,
           R"({"error":"unknown_printer","message":"printerId must be one of this bridge's printers"})"},
       store::State::kForwarding, "b",
       "the printer's own bridge would not take it: unknown_printer: printerId must be one of "
       "this bridge's printers; it was handed to that bridge before without an answer"},
      {"held given as anything but false",
       Reply{422, R"({"error":"unknown_printer","message":"no","held":"false"})"},
       store::State::kForwarding, "b",
       "the printer's own bridge would not take it: unknown_printer: no; it was handed"},
      {"this bridge not known there",
       Reply{
           403,
           R"({"error":"not_a_sibling","message":"only a sibling bridge of this shop may call here"})"},
       store::State::kForwarding, "b",
       "the printer's own bridge would not take it: not_a_sibling: only a sibling bridge of this "
       "shop may call here; it was handed to that bridge before without an answer"},
      {"too many calls", Reply{429, R"({"error":"too_many_requests","message":"wait"})", "1"},
       store::State::kForwarding, "b",
       "the printer's own bridge would not take it: too_many_requests: wait; it was handed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(0s);
    Bridge& a = bridge(0, "a", false, clocked());
    Bridge& b = siblingOf(a);
    heardForAMinute(a, "b");
    inDoubt(a, "t1", "b-queue", "b");
    const Reply reply = c.reply;
    FakeSibling fake(net_, 1, *b.node, [reply](const std::string&) { return answerOf(reply); });

    relay(a);
    EXPECT_EQ(fake.Bodies().size(), 1u);
    const store::Entry after = entry(a, "t1");
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.forwarded_to, c.forwarded_to);
    EXPECT_TRUE(after.detail.starts_with(c.detail)) << after.detail;
    EXPECT_EQ(a.lines->Count("level=WARN"), c.reply.status == 200 ? 0 : 1) << a.lines->All();
    // The line says where the ticket waits.
    const bool kept = c.state == store::State::kForwarding;
    EXPECT_EQ(a.lines->Count({"level=WARN", "it waits here and is offered again",
                              "sibling=\"bridge b\"", "printer=b-queue"}),
              c.reply.status != 200 && !kept ? 1 : 0)
        << a.lines->All();
    EXPECT_EQ(a.lines->Count({"level=WARN",
                              "a sibling would not take a page's ticket handed to it before "
                              "without an answer, which it may hold; the ticket stays with that "
                              "sibling, offered to it alone again and not printed here, until it "
                              "answers with the ticket's state, says that it does not hold it, or "
                              "leaves the shop's list",
                              "sibling=\"bridge b\"", "printer=b-queue", "reason="}),
              kept ? 1 : 0)
        << a.lines->All();
    EXPECT_EQ(a.lines->Count("level=ERROR"), 0) << a.lines->All();
    // Refused, it is not offered again at once.
    relay(a);
    EXPECT_EQ(fake.Bodies().size(), 1u);
    if (auto client = NodeTesting::ClientOf(*a.node, "b")) client->CloseIdle();
  }
}

// A ticket handed to b without an answer, for a printer that c lists now. b's peer port of
// this build never got it and says so in its refusal: it waits here again and is handed to c,
// printed once. An older build's peer port checks the printer before it looks the key up,
// and refuses a ticket it holds (it read the hand-over, may have printed it, then froze) as
// for a printer it no longer lists, without that word: the ticket stays with b, offered to it
// alone, and c never gets it.
TEST_F(RelayNetwork, ATicketInDoubtIsPrintedOnceWhicheverBuildItsSiblingRuns) {
  struct Case {
    std::string name;
    bool this_build;  // b is a bridge of this build; else its peer port answers as the earlier
    store::State state;
    std::string forwarded_to;
    std::string detail;  // what the detail begins with after b's refusal
    std::size_t at_c;    // hand-overs of the ticket to c by the next pass
  };
  const std::string refused =
      "the printer's own bridge would not take it: unknown_printer: printerId must be one of "
      "this bridge's printers";
  // This build's b runs on to the test's end, on the peer port of its host: it comes last.
  const std::vector<Case> cases = {
      {"a sibling of the earlier build that holds it", false, store::State::kForwarding, "b",
       refused + "; it was handed to that bridge before without an answer", 0},
      {"a sibling of this build that never got it", true, store::State::kSpooled, "", refused, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(0s);
    Bridge& a = bridge(0, "a", false, clocked());
    Bridge& b = bridge(1, "b", c.this_build);
    b.node->SetSiblings({a.AsSibling()});
    if (c.this_build) run(b);
    std::unique_ptr<FakeSibling> earlier;
    if (!c.this_build) {
      earlier = std::make_unique<FakeSibling>(net_, 1, *b.node, [](const std::string&) {
        return answerOf(Reply{
            422,
            R"({"error":"unknown_printer","message":"printerId must be one of this bridge's printers"})"});
      });
    }
    Bridge& other = heardBeside(a, b);
    FakeSibling fake_c(net_, 2, *other.node, [](const std::string&) { return answerOf(kTaken); });
    inDoubt(a, "t1", "c-queue", "b");
    auto heard = [&] {
      for (const char* id : {"b", "c"}) {
        NodeTesting::Edit(*a.node, id, [&](auto& s) {
          s.last_heard = clock_.Steady();
          s.pulling = true;  // no pulls while the test relays
        });
      }
    };

    heard();
    relay(a);
    const store::Entry after = entry(a, "t1");
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.forwarded_to, c.forwarded_to);
    EXPECT_TRUE(after.detail.starts_with(c.detail)) << after.detail;
    EXPECT_TRUE(fake_c.Bodies().empty());

    // The next pass, once the refusal's wait is over.
    at(61s);
    heard();
    relay(a);
    std::size_t at_c = 0;
    for (const std::string& body : fake_c.Bodies()) at_c += handedKey(body) == "t1" ? 1 : 0;
    EXPECT_EQ(at_c, c.at_c);
    const store::Entry last = entry(a, "t1");
    if (c.this_build) {
      EXPECT_EQ(last.state, store::State::kForwarded);
      EXPECT_EQ(last.forwarded_to, "c");
      auto at_b = b.store->Tickets().LocalEntry(kBackground, "t1");
      ASSERT_TRUE(at_b.Ok());
      EXPECT_FALSE(at_b->has_value());
    } else {
      EXPECT_EQ(last.state, store::State::kForwarding);
      EXPECT_EQ(last.forwarded_to, "b");
      EXPECT_EQ(earlier->Bodies().size(), 2u);  // offered to b alone, again
    }
    EXPECT_EQ(a.lines->Count("level=ERROR"), 0) << a.lines->All();
    for (const char* id : {"b", "c"}) {
      if (auto client = NodeTesting::ClientOf(*a.node, id)) client->CloseIdle();
    }
  }
}

// A printer that takes every ticket sent to it, and keeps their bytes.
class Paper final : public printers::Transport {
 public:
  printers::SendResult Send(const printers::SendContext&, const base::Bytes& bytes) override {
    base::MutexLock lock(mu_);
    printed_.emplace_back(bytes.begin(), bytes.end());
    return {bytes.size(), {}};
  }
  base::Result<printers::Status> Status(const base::Context&) override {
    return printers::Status{};
  }
  std::vector<std::string> Printed() {
    base::MutexLock lock(mu_);
    return printed_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> printed_ GUARDED_BY(mu_);
};

// A ticket that a sibling's refusal puts back to wait wakes its printer's queue, which prints
// it then rather than at its next check, an hour away here. The printer is this bridge's own
// now; the sibling that had it says that it holds no such ticket.
TEST_F(RelayNetwork, ATicketPutBackToWaitWakesItsPrinter) {
  at(0s);
  Bridge& a = bridge(0, "a", false, clocked());
  Bridge& b = siblingOf(a);
  heardForAMinute(a, "b");
  ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "t0", "p1", BytesOf("first")).Ok());
  inDoubt(a, "t1", "p1", "b");
  FakeSibling fake(net_, 1, *b.node, [](const std::string&) {
    return answerOf(Reply{
        422, R"({"error":"unknown_printer","message":"not this bridge's","held":false})"});
  });
  auto paper = std::make_shared<Paper>();
  // The store stays the bridge's: the queue only borrows it.
  auto spool = std::make_shared<printers::StoreRoles>(
      std::shared_ptr<store::Store>(std::shared_ptr<void>(), a.store.get()));
  auto passes = std::make_shared<std::atomic<int>>(0);
  auto queue = std::make_shared<printers::Queue>(
      "p1", paper, spool, base::Logger::Discard(),
      printers::QueueOptions{.status_every = 1h, .quiet = true},
      printers::QueueHooks{.outcome = [passes] { ++*passes; }});
  {
    base::MutexLock lock(a.mu);
    a.wakes = [queue](const std::string& printer) {
      if (printer == "p1") queue->Wake();
    };
  }
  const base::Context running = kBackground.WithCancel();
  std::jthread runs([&] { queue->Run(running); });
  // Its first pass prints what waits, and not the ticket with the sibling.
  ASSERT_TRUE(::quarnel::testing::Eventually([&] { return *passes >= 1; }));
  EXPECT_EQ(paper->Printed(), std::vector<std::string>{"first"});

  relay(a);
  EXPECT_TRUE(::quarnel::testing::Eventually([&] { return paper->Printed().size() == 2; }));
  EXPECT_EQ(paper->Printed(), (std::vector<std::string>{"first", "x"}));
  EXPECT_EQ(entry(a, "t1").state, store::State::kPrinted);
  running.Cancel();
  runs.join();
  {
    base::MutexLock lock(a.mu);
    a.wakes = nullptr;
  }
  if (auto client = NodeTesting::ClientOf(*a.node, "b")) client->CloseIdle();
}

// A sibling that left the shop's list never answers: the tickets it did not answer end
// "uncertain", and neither wait nor take room any more. The tickets of the siblings still
// listed stay as they are.
TEST_F(RelayNetwork, TheUnansweredTicketsOfASiblingThatLeftEndUncertain) {
  at(0s);
  Bridge& a = bridge(0, "a", false, clocked());
  Bridge& b = siblingOf(a);
  Bridge& c = bridge(2, "c", false);
  Sibling listed_b = b.AsSibling();
  listed_b.printers = printersOfB();
  a.node->SetSiblings({listed_b, c.AsSibling()});
  inDoubt(a, "t1", "b-queue", "b");
  inDoubt(a, "t2", "b-tcp", "b");
  inDoubt(a, "t3", "b-queue", "c");
  clock_.Advance(5s);

  a.node->SetSiblings({c.AsSibling()});
  for (const char* key : {"t1", "t2"}) {
    const store::Entry ended = entry(a, key);
    EXPECT_EQ(ended.state, store::State::kUncertain);
    EXPECT_EQ(ended.detail,
              "handed to b, which did not answer and has left the shop's list; it may have "
              "printed there");
    EXPECT_FALSE(base::IsZero(ended.finished_at));
  }
  EXPECT_EQ(entry(a, "t3").state, store::State::kForwarding);
  EXPECT_EQ(a.lines->Count({"level=WARN", "has left the shop's list", "sibling=b"}), 2)
      << a.lines->All();
  auto waiting = a.store->Tickets().LocalWaiting(kBackground);
  ASSERT_TRUE(waiting.Ok());
  EXPECT_EQ(*waiting, (std::map<std::string, std::int64_t>{{"b-queue", 1}}));

  // The list again, and then none at all: nothing more of b's, and then c's ends as well.
  a.node->SetSiblings({c.AsSibling()});
  EXPECT_EQ(a.lines->Count("has left the shop's list"), 2);
  a.node->SetSiblings({});
  EXPECT_EQ(entry(a, "t3").state, store::State::kUncertain);
  EXPECT_EQ(a.lines->Count("level=ERROR"), 0) << a.lines->All();
}

// Each sibling has its own share of a pass's places: twenty tickets that one sibling did not
// answer, and whose port now fails, keep no ticket for another sibling from being handed over.
TEST_F(RelayNetwork, OneSiblingsUnansweredTicketsLeaveRoomForTheOthers) {
  at(0s);
  Bridge& a = bridge(0, "a", false, clocked());
  Bridge& b = siblingOf(a);
  Bridge& c = heardBeside(a, b);
  for (int i = 0; i < 20; ++i) inDoubt(a, "b" + std::to_string(i), "b-queue", "b");
  clock_.Advance(1s);  // the later ticket
  ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "c1", "c-queue", BytesOf("c")).Ok());
  // Nothing listens at b's address; c takes what it is handed.
  FakeSibling fake_c(net_, 2, *c.node, [](const std::string&) { return answerOf(kTaken); });

  relay(a);
  EXPECT_EQ(entry(a, "c1").state, store::State::kForwarded);
  EXPECT_EQ(entry(a, "b0").state, store::State::kForwarding);
  EXPECT_EQ(fake_c.Bodies().size(), 1u);
  if (auto client = NodeTesting::ClientOf(*a.node, "c")) client->CloseIdle();
}

// A hand-over that waits on one sibling holds up none to another: c is handed its ticket while
// the hand-over to b, which answers only once c has its ticket (or after the call's time),
// still waits. Also a ticket for c taken after that hand-over began: the next tick's pass
// serves c, while b's waiting ticket is offered to no one again.
TEST_F(RelayNetwork, AHandOverThatWaitsHoldsUpNoneToAnotherSibling) {
  struct Case {
    std::string name;
    bool later;  // c's ticket is taken once b has the hand-over
  };
  for (const Case& t : {Case{"in the same pass", false},
                        Case{"a ticket taken after the hand-over began", true}}) {
    SCOPED_TRACE(t.name);
    at(0s);
    Bridge& a = bridge(0, "a", false, clocked());
    Bridge& b = siblingOf(a);
    Bridge& c = heardBeside(a, b);
    for (const char* id : {"b", "c"}) {
      NodeTesting::Edit(*a.node, id, [](auto& s) { s.pulling = true; });  // no pulls as it ticks
    }
    ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "b1", "b-queue", BytesOf("b")).Ok());
    clock_.Advance(1s);
    auto takeC = [&] {
      ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "c1", "c-queue", BytesOf("c")).Ok());
    };
    if (!t.later) takeC();

    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      bool b_reached = false;  // b has the hand-over, and freezes with it
      bool c_handed = false;
      bool b_saw_it = false;  // b's hand-over was still waiting when c's came
    };
    auto seen = std::make_shared<Seen>();
    FakeSibling fake_b(net_, 1, *b.node, FakeSibling::Handle([seen](http::Request&) {
                         std::unique_lock lock(seen->mu);
                         seen->b_reached = true;
                         seen->cv.notify_all();
                         seen->b_saw_it =
                             seen->cv.wait_for(lock, 20s, [&] { return seen->c_handed; });
                         return answerOf(kTaken);
                       }));
    FakeSibling fake_c(net_, 2, *c.node, FakeSibling::Handle([seen](http::Request&) {
                         {
                           std::lock_guard lock(seen->mu);
                           seen->c_handed = true;
                         }
                         seen->cv.notify_all();
                         return answerOf(kTaken);
                       }));
    auto waitFor = [&](bool Seen::*what) {
      std::unique_lock lock(seen->mu);
      return seen->cv.wait_for(lock, 20s, [&] { return (*seen).*what; });
    };
    auto tick = [&] {
      net_.In(0, [&] {
        NodeTesting::Tick(*a.node);
        return 0;
      });
    };

    if (t.later) {
      tick();
      ASSERT_TRUE(waitFor(&Seen::b_reached));
      takeC();
      tick();
      EXPECT_TRUE(waitFor(&Seen::c_handed));
      ASSERT_TRUE(
          ::quarnel::testing::Eventually([&] { return !NodeTesting::Relaying(*a.node); }, 30s));
    } else {
      relay(a);
    }
    EXPECT_EQ(entry(a, "b1").state, store::State::kForwarded);
    EXPECT_EQ(entry(a, "c1").state, store::State::kForwarded);
    {
      std::lock_guard lock(seen->mu);
      EXPECT_TRUE(seen->b_saw_it);
    }
    EXPECT_EQ(fake_b.Bodies().size(), 1u);
    EXPECT_EQ(fake_c.Bodies().size(), 1u);
    EXPECT_EQ(a.lines->Count("level=ERROR"), 0) << a.lines->All();
    for (const char* id : {"b", "c"}) {
      if (auto client = NodeTesting::ClientOf(*a.node, id)) client->CloseIdle();
    }
  }
}

// A sibling that leaves the shop's list while a hand-over to it waits: the ticket stays as it
// is while that sibling may still answer, and ends "uncertain" once the hand-over has ended
// without an answer.
TEST_F(RelayNetwork, TheTicketsOfASiblingThatLeavesDuringAHandOverToItEndAfterIt) {
  at(0s);
  Bridge& a = bridge(0, "a", false, clocked());
  Bridge& b = siblingOf(a);
  heardForAMinute(a, "b");
  ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "t1", "b-queue", BytesOf("1")).Ok());
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false;
    bool let_go = false;
  };
  auto seen = std::make_shared<Seen>();
  FakeSibling fake(net_, 1, *b.node, FakeSibling::Handle([seen](http::Request&) {
                     std::unique_lock lock(seen->mu);
                     seen->reached = true;
                     seen->cv.notify_all();
                     seen->cv.wait_for(lock, 20s, [&] { return seen->let_go; });
                     return closeWithoutAnswer();
                   }));
  std::jthread passing([&] { relay(a); });
  {
    std::unique_lock lock(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(lock, 20s, [&] { return seen->reached; }));
  }

  a.node->SetSiblings({});
  const store::Entry meanwhile = entry(a, "t1");
  EXPECT_EQ(meanwhile.state, store::State::kForwarding);
  EXPECT_EQ(meanwhile.forwarded_to, "b");
  EXPECT_TRUE(NodeTesting::Relaying(*a.node));
  {
    std::lock_guard lock(seen->mu);
    seen->let_go = true;
  }
  seen->cv.notify_all();
  passing.join();
  EXPECT_FALSE(NodeTesting::Relaying(*a.node));
  const store::Entry ended = entry(a, "t1");
  EXPECT_EQ(ended.state, store::State::kUncertain);
  EXPECT_EQ(ended.detail,
            "handed to b, which did not answer and has left the shop's list; it may have printed "
            "there");
  if (auto client = NodeTesting::ClientOf(*a.node, "b")) client->CloseIdle();
}

// A store that holds each listing of the tickets for siblings' printers until the test lets
// it go, and counts the listings.
class HeldListing final : public StoreRoles {
 public:
  using StoreRoles::StoreRoles;

  base::Result<std::vector<store::Entry>> LocalFor(const base::Context& ctx,
                                                   const std::vector<std::string>& printers,
                                                   const std::vector<std::string>& skip,
                                                   std::int64_t n) override {
    {
      base::MutexLock lock(mu_);
      ++listed_;
      changed_.notify_all();
      changed_.wait(lock, [&]() REQUIRES(mu_) { return let_go_; });
    }
    return StoreRoles::LocalFor(ctx, printers, skip, n);
  }
  bool WaitListed(int n) {
    base::MutexLock lock(mu_);
    return changed_.wait_for(lock, 10s, [&]() REQUIRES(mu_) { return listed_ >= n; });
  }
  int Listed() {
    base::MutexLock lock(mu_);
    return listed_;
  }
  void LetGo() {
    base::MutexLock lock(mu_);
    let_go_ = true;
    changed_.notify_all();
  }

 private:
  base::Mutex mu_;
  std::condition_variable_any changed_;
  int listed_ GUARDED_BY(mu_) = 0;
  bool let_go_ GUARDED_BY(mu_) = false;
};

// A node over a store whose listings wait for the test, with the sibling "b" listing
// "b-queue", heard, at no known address.
struct HeldNode {
  HeldNode() {
    Config config;
    config.bridge_id = "self";
    config.name = "Front till";
    config.key = testing::NewKey().key;
    config.store = &held;
    config.settings = &opened->Settings();
    config.log = base::Logger::Discard();
    node = std::move(Node::New(std::move(config),
                               Options{clock.WallFn(), [] { return std::vector<netif::IPv4>{}; },
                                       clock.SteadyFn()}))
               .Value();
  }
  void listB() {
    Sibling s = SiblingOf("b", testing::NewKey());
    s.printers = {{"b-queue", "Bar", "queue", "Bar printer", ""}};
    node->SetSiblings({s});
    NodeTesting::Answered(*node, "b");
  }
  store::Entry entry(const std::string& page_key) {
    auto got = opened->Tickets().LocalEntry(kBackground, page_key);
    EXPECT_TRUE(got.Ok() && got->has_value()) << page_key;
    return got.Ok() && got->has_value() ? **got : store::Entry{};
  }

  ::quarnel::testing::TempDir dir{"peers-relay"};
  std::unique_ptr<store::Store> opened = store::testing::OpenStore(dir.File("bridge.db"));
  HeldListing held{*opened};
  FakeClocks clock;
  std::unique_ptr<Node> node;
};

TEST(RelayPass, TheTickStartsOnePassAtATimeWhileTheNodeHasSiblings) {
  HeldNode h;
  NodeTesting::Tick(*h.node);
  EXPECT_FALSE(NodeTesting::Relaying(*h.node));  // no sibling, no pass

  // A heard sibling with no known address: its ticket cannot be handed over, and no call is
  // made to find that out.
  h.listB();
  ASSERT_TRUE(h.opened->Tickets().AcceptLocal(kBackground, "t1", "b-queue", BytesOf("x")).Ok());
  NodeTesting::Tick(*h.node);
  ASSERT_TRUE(h.held.WaitListed(1));
  EXPECT_TRUE(NodeTesting::Relaying(*h.node));
  NodeTesting::Tick(*h.node);  // one pass runs: no second one
  h.held.LetGo();
  ASSERT_TRUE(::quarnel::testing::Eventually([&] { return !NodeTesting::Relaying(*h.node); }));
  const store::Entry entry = h.entry("t1");
  EXPECT_EQ(entry.state, store::State::kSpooled);
  EXPECT_EQ(entry.detail,
            "its printer's own bridge could not be reached: no address is known for this sibling");

  h.clock.Advance(2s);         // past the sibling's rest
  NodeTesting::Tick(*h.node);  // the next tick starts the next pass
  ASSERT_TRUE(h.held.WaitListed(2));
  h.node.reset();  // joins every pass started
  EXPECT_EQ(h.held.Listed(), 2);
}

// The tickets of a sibling that leaves the list while a pass offers them to it end once the
// pass has recorded what became of each.
TEST(RelayPass, TheTicketsOfASiblingThatLeavesDuringAPassEndWithThePass) {
  HeldNode h;
  h.listB();
  const std::string key = "local:t0";
  auto& tickets = h.opened->Tickets();
  ASSERT_TRUE(tickets.AcceptLocal(kBackground, "t0", "b-queue", BytesOf("x")).Ok());
  ASSERT_TRUE(tickets.ClaimForward(kBackground, key).Ok());
  ASSERT_TRUE(tickets.SendingTo(kBackground, key, "b").Ok());
  NodeTesting::Tick(*h.node);
  ASSERT_TRUE(h.held.WaitListed(1));

  h.node->SetSiblings({});
  EXPECT_EQ(h.entry("t0").state, store::State::kForwarding);
  h.held.LetGo();
  ASSERT_TRUE(::quarnel::testing::Eventually([&] { return !NodeTesting::Relaying(*h.node); }));
  const store::Entry ended = h.entry("t0");
  EXPECT_EQ(ended.state, store::State::kUncertain);
  EXPECT_EQ(ended.detail,
            "handed to b, which did not answer and has left the shop's list; it may have printed "
            "there");
}

// The shop's list reaches the node through the uplink's hook for each sync: a sibling that left
// it there ends its tickets as well.
TEST(RelayPass, TheListTakenFromTheServerEndsTheTicketsOfASiblingThatLeft) {
  HeldNode h;
  h.held.LetGo();
  uplink::UplinkHooks hooks;
  h.node->BindUplink(hooks);
  ASSERT_NE(hooks.siblings, nullptr);
  Sibling b = SiblingOf("b", testing::NewKey());
  ASSERT_TRUE(hooks.siblings->Take(WriteSiblings({b})).Ok());
  const std::string key = "local:t0";
  auto& tickets = h.opened->Tickets();
  ASSERT_TRUE(tickets.AcceptLocal(kBackground, "t0", "b-queue", BytesOf("x")).Ok());
  ASSERT_TRUE(tickets.ClaimForward(kBackground, key).Ok());
  ASSERT_TRUE(tickets.SendingTo(kBackground, key, "b").Ok());
  ASSERT_TRUE(tickets.Unanswered(kBackground, key, "no answer").Ok());

  ASSERT_TRUE(hooks.siblings->Take(WriteSiblings({b})).Ok());
  EXPECT_EQ(h.entry("t0").state, store::State::kForwarding);
  ASSERT_TRUE(hooks.siblings->Take(WriteSiblings({})).Ok());
  EXPECT_EQ(h.entry("t0").state, store::State::kUncertain);
}

// A receipt's payload: its QR address holds "&", which the peer port escapes on the wire.
constexpr std::string_view kHeldReceiptPayload =
    R"({"key":"r 1+2&é/?","number":7,"qr":"https://www1.aade.gr/q1.php?SIG=ab&mark=4&pr=1"})";
constexpr std::string_view kReceiptKey = "r 1+2&é/?";

TEST_F(RelayNetwork, AReceiptIsAskedOfTheHeardSiblingsInTurn) {
  Bridge& a = bridge(0, "a", false);
  Bridge& b = bridge(1, "b");
  Bridge& c = bridge(2, "c", false);
  b.node->SetSiblings({a.AsSibling()});
  c.node->SetSiblings({a.AsSibling()});
  a.node->SetSiblings({c.AsSibling(), b.AsSibling()});
  store::Intent issued;
  issued.key = store::ReceiptIntentKey("b", kReceiptKey);
  issued.kind = "receipt.issued";
  issued.order_id = "o-1";
  issued.payload = BytesOf(kHeldReceiptPayload);
  issued.bridge_id = "b";
  issued.staff_user_id = "u-1";
  ASSERT_TRUE(b.store->Intents().RecordIntents(kBackground, {issued}).Ok());
  run(b);
  FakeSibling fake_c(net_, 2, *c.node, [](const std::string&) {
    return json(404, R"({"error":"unknown_receipt","message":"this bridge holds no receipt under that key"})");
  });
  auto ask = [&] {
    return *net_.In(0, [&] { return a.node->AskReceipt(kBackground, kReceiptKey); });
  };

  // Nobody heard: nobody asked.
  EXPECT_EQ(ask(), std::nullopt);
  EXPECT_TRUE(fake_c.Asked().empty());

  NodeTesting::Answered(*a.node, "c");
  NodeTesting::Answered(*a.node, "b");
  const std::optional<base::Bytes> got = ask();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, BytesOf(kHeldReceiptPayload));  // the bytes b keeps, its "&" as it stands
  EXPECT_EQ(fake_c.Asked(),
            (std::vector<std::string>{"/peer/v1/receipt?key=r%201%2B2%26%C3%A9%2F%3F"}));
  EXPECT_EQ(a.lines->Count("level=WARN"), 0) << a.lines->All();
  EXPECT_EQ(a.lines->Count("level=ERROR"), 0) << a.lines->All();
}

TEST_F(RelayNetwork, AReceiptQuestionGoesOnPastSiblingsThatDoNotSay) {
  Bridge& a = bridge(0, "a", false);
  Bridge& b = bridge(1, "b", false);
  Bridge& c = bridge(2, "c", false);
  const testing::TestKey d_key = testing::NewKey();
  b.node->SetSiblings({a.AsSibling()});
  c.node->SetSiblings({a.AsSibling()});
  // d is listed at a's own host, where nothing answers on the peer port.
  a.node->SetSiblings({c.AsSibling(), b.AsSibling(), SiblingOf("d", d_key, {ShopNetwork::Address(0)})});
  FakeSibling empty_c(net_, 2, *c.node, [](const std::string&) { return json(200, R"({"payload":null})"); });
  FakeSibling busy_b(net_, 1, *b.node, [](const std::string&) {
    return json(503, R"({"error":"busy","message":"wait"})");
  });
  for (const char* id : {"c", "b", "d"}) NodeTesting::Answered(*a.node, id);

  EXPECT_EQ(*net_.In(0, [&] { return a.node->AskReceipt(kBackground, "r-1"); }), std::nullopt);
  EXPECT_EQ(empty_c.Asked().size(), 1u);
  EXPECT_EQ(busy_b.Asked().size(), 1u);
  EXPECT_EQ(a.lines->Count({"level=WARN", "a sibling would not say whether it issued a receipt",
                            "sibling=\"bridge b\"", "status=503"}),
            1)
      << a.lines->All();
  EXPECT_EQ(a.lines->Count({"level=WARN", "a sibling did not answer whether it issued a receipt",
                            "sibling=\"bridge d\""}),
            1)
      << a.lines->All();
  EXPECT_EQ(a.lines->Count("level=WARN"), 2);
}

// A sibling whose announcements do not arrive but which answers this bridge's calls is heard
// by those answers, refusals included, and so is not stood in for while it prints.
TEST_F(RelayNetwork, EveryAnswerOfASiblingCountsAsHearingIt) {
  struct Case {
    std::string name;
    Reply reply;
    bool ticket;  // the call is a ticket's hand-over; else a receipt question
  };
  const std::vector<Case> cases = {
      {"a ticket refused", Reply{422, R"({"error":"unknown_printer","message":"no"})"}, true},
      {"a ticket taken", kTaken, true},
      {"a receipt it does not hold", Reply{404, R"({"error":"unknown_receipt","message":"no"})"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    at(0s);
    Bridge& a = bridge(0, "a", false, clocked());
    Bridge& b = siblingOf(a);
    // Heard for a minute, until now; its last call failed; no pulls while the test ticks.
    NodeTesting::Edit(*a.node, "b", [&](auto& s) {
      s.last_heard = clock_.Steady();
      s.heard_since = clock_.Steady() - 60s;
      s.failing_since = clock_.Steady();
      s.pulling = true;
    });
    if (c.ticket) {
      ASSERT_TRUE(a.store->Tickets().AcceptLocal(kBackground, "t1", "b-queue", BytesOf("x")).Ok());
    }
    const Reply reply = c.reply;
    FakeSibling fake(net_, 1, *b.node, [reply](const std::string&) { return answerOf(reply); });

    at(9s);
    net_.In(0, [&] {
      if (c.ticket) {
        NodeTesting::Relay(*a.node);
      } else {
        EXPECT_EQ(a.node->AskReceipt(kBackground, "r-1"), std::nullopt);
      }
      return 0;
    });
    EXPECT_EQ(fake.Asked().size(), 1u);
    bool calls_work = false;
    NodeTesting::Edit(*a.node, "b", [&](auto& s) { calls_work = base::IsZero(s.failing_since); });
    EXPECT_TRUE(calls_work);

    // Ten seconds after the last announcement, and six after the answer: still heard.
    at(15s);
    net_.In(0, [&] {
      NodeTesting::Tick(*a.node);
      return 0;
    });
    const Heard heard = a.node->Report().at(0);
    EXPECT_TRUE(heard.heard);
    EXPECT_FALSE(heard.standing_in);
    EXPECT_EQ(a.lines->Count("a sibling is silent"), 0);
    if (auto client = NodeTesting::ClientOf(*a.node, "b")) client->CloseIdle();
  }
}

}  // namespace
}  // namespace quarnel::peers
