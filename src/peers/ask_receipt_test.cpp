// Receipt questions to the heard siblings: every one is asked in full whatever the node made of
// its calls, and each unanswered question is logged. The node's clocks are the test's; the
// peer ports are real ones on a network of namespaces (root).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "peers/testing/network.h"

// Its own namespace: the package's tests are built together, and their helpers' names meet.
namespace quarnel::peers::ask_receipt_test {
namespace {

using ::quarnel::testing::ShopNetwork;
using testing::Bridge;
using testing::FakeClocks;
using testing::NewKey;
using testing::PeersNetwork;
using testing::SiblingOf;

constexpr char kUnanswered[] = "a sibling did not answer whether it issued a receipt";

// The peer port of a sibling that stalls: the system takes each connection and nobody ever
// reads it, so every question waits out its whole time limit.
class StalledPort {
 public:
  StalledPort(const ShopNetwork& net, std::size_t host) {
    fd_ = net.In(host,
                 [&] {
                   const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                   const int on = 1;
                   ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                   sockaddr_in at{};
                   at.sin_family = AF_INET;
                   at.sin_port = htons(kDefaultPeerPort);
                   ::inet_pton(AF_INET, ShopNetwork::Address(host).c_str(), &at.sin_addr);
                   if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
                       ::listen(fd, 16) != 0) {
                     ::close(fd);
                     return -1;
                   }
                   return fd;
                 })
              .value_or(-1);
  }
  ~StalledPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Open() const { return fd_ >= 0; }
  // The connections made to it since the last count.
  int Dialled() {
    int n = 0;
    for (int conn; (conn = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(conn);
    return n;
  }

 private:
  int fd_ = -1;
};

class AskReceipt : public PeersNetwork {
 protected:
  // One receipt question from a's host, and how long it took.
  std::pair<std::optional<base::Bytes>, std::chrono::steady_clock::duration> ask(Bridge& a) {
    const auto start = std::chrono::steady_clock::now();
    auto got =
        net_.In(0, [&] { return a.node->AskReceipt(base::Context::Background(), "page-1"); });
    return {got ? *got : std::nullopt, std::chrono::steady_clock::now() - start};
  }

  FakeClocks clock_;
};

// Whatever the tick and the relay made of a heard sibling, it may hold the receipt: each state
// is asked with the whole limit, which a sibling that takes a second to answer needs. A silent
// one is not asked.
TEST_F(AskReceipt, EveryHeardSiblingIsAskedInFullWhateverItsState) {
  Bridge& a = bridge(0, "a", false, Options{clock_.WallFn(), {}, clock_.SteadyFn()});
  Bridge& b = bridge(1, "b", false);
  b.node->SetSiblings({a.AsSibling()});
  a.node->SetSiblings({b.AsSibling()});
  const std::string receipt = R"({"key":"page-1","number":17})";
  testing::FakeSibling fake(net_, 1, *b.node, [&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return testing::json(200, R"({"payload":)" + receipt + "}");
  });

  struct Case {
    const char* state;
    std::function<void()> make;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"heard, its calls working", [] {}, true},
      {"stood in for", [&] { NodeTesting::Edit(*a.node, "b", [](auto& s) { s.standing = true; }); },
       true},
      {"cannot be called",
       [&] {
         NodeTesting::Failed(*a.node, "b", clock_.Steady());
         NodeTesting::Edit(*a.node, "b", [](auto& s) { s.unreachable = true; });
       },
       true},
      {"resting after a ticket it did not take", [&] { NodeTesting::Rest(*a.node, "b"); }, true},
      {"its last call failed", [&] { NodeTesting::Failed(*a.node, "b", clock_.Steady()); }, true},
      {"silent", [&] { clock_.Advance(std::chrono::seconds(11)); }, false},
  };
  std::size_t asked_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // Past any rest, heard now, its calls working, stood in for by nobody.
    clock_.Advance(std::chrono::seconds(3));
    NodeTesting::Answered(*a.node, "b");
    NodeTesting::Edit(*a.node, "b", [](auto& s) { s.standing = s.unreachable = false; });
    c.make();

    const std::optional<base::Bytes> got = ask(a).first;
    const std::size_t asked = fake.Asked().size();
    EXPECT_EQ(got.has_value(), c.asked) << a.lines->All();
    if (got && c.asked) {
      EXPECT_EQ(std::string(got->begin(), got->end()), receipt);
    }
    EXPECT_EQ(asked - asked_before, c.asked ? 1u : 0u);
    asked_before = asked;
  }
  EXPECT_EQ(a.lines->Count(kUnanswered), 0) << a.lines->All();
}

// A heard sibling that does not answer is waited for its whole limit at every question, and
// each such question is logged: the log shows every receipt numbered here without its word.
TEST_F(AskReceipt, EveryQuestionAHeardSiblingLeavesUnansweredIsWaitedForAndLogged) {
  StalledPort b_port(net_, 1);
  ASSERT_TRUE(b_port.Open());
  Bridge& a = bridge(0, "a", false, Options{clock_.WallFn(), {}, clock_.SteadyFn()});
  a.node->SetSiblings({SiblingOf("b", NewKey(), {ShopNetwork::Address(1)})});
  NodeTesting::Answered(*a.node, "b");  // heard, and its calls worked so far

  // Its calls worked, then failed at the first question: the second waits as long.
  for (int question = 1; question <= 2; ++question) {
    SCOPED_TRACE(question);
    auto [got, took] = ask(a);
    EXPECT_FALSE(got.has_value());
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_EQ(b_port.Dialled(), 1);
    EXPECT_EQ(a.lines->Count({"level=WARN", kUnanswered, "sibling=\"bridge b\""}), question)
        << a.lines->All();
  }
}

// A page that gives up on its receipt while the sibling is asked says nothing of the sibling:
// the log says the page's call ended, and the sibling neither rests nor counts as failing, so
// the page's next try asks it in full.
TEST_F(AskReceipt, APageThatGivesUpIsNoSiblingThatDidNotAnswer) {
  StalledPort b_port(net_, 1);
  ASSERT_TRUE(b_port.Open());
  Bridge& a = bridge(0, "a", false, Options{clock_.WallFn(), {}, clock_.SteadyFn()});
  a.node->SetSiblings({SiblingOf("b", NewKey(), {ShopNetwork::Address(1)})});
  NodeTesting::Answered(*a.node, "b");

  const base::Context page = base::Context::Background().WithCancel();
  std::thread gives_up([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    page.Cancel();
  });
  auto got = net_.In(0, [&] { return a.node->AskReceipt(page, "page-1"); });
  gives_up.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(b_port.Dialled(), 1);
  EXPECT_EQ(a.lines->Count(kUnanswered), 0) << a.lines->All();
  EXPECT_EQ(a.lines->Count({"level=INFO",
                            "msg=\"a page's call ended before it was answered: the page went "
                            "away, or the bridge is closing\""}),
            1)
      << a.lines->All();

  auto [next, next_took] = ask(a);
  EXPECT_FALSE(next.has_value());
  EXPECT_GE(next_took, std::chrono::seconds(2));
  EXPECT_EQ(b_port.Dialled(), 1);
  EXPECT_EQ(a.lines->Count(kUnanswered), 1);
}

// A sibling whose answer is over the size limit has answered all the same: the question goes
// out once, also on a kept connection, where a failure before any answer is sent again on a
// fresh one.
TEST_F(AskReceipt, AnAnswerOverTheSizeLimitIsAskedForOnce) {
  Bridge& a = bridge(0, "a", false, Options{clock_.WallFn(), {}, clock_.SteadyFn()});
  Bridge& b = bridge(1, "b", false);
  b.node->SetSiblings({a.AsSibling()});
  a.node->SetSiblings({b.AsSibling()});
  testing::FakeSibling fake(net_, 1, *b.node, [](const std::string& target) {
    if (target.ends_with("key=first")) {
      return testing::json(404, R"({"error":"unknown_receipt","message":"none"})");
    }
    return testing::json(200, R"({"payload":")" + std::string(9 << 20, 'x') + R"("})");
  });
  NodeTesting::Answered(*a.node, "b");
  // The first question leaves its connection kept for the next.
  auto first = net_.In(0, [&] { return a.node->AskReceipt(base::Context::Background(), "first"); });
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->has_value());
  ASSERT_EQ(fake.Asked().size(), 1u);

  EXPECT_FALSE(ask(a).first.has_value());
  EXPECT_EQ(fake.Asked(), (std::vector<std::string>{"/peer/v1/receipt?key=first",
                                                    "/peer/v1/receipt?key=page-1"}));
  EXPECT_EQ(a.lines->Count({kUnanswered, "the sibling's answer is larger than any it gives"}), 1)
      << a.lines->All();
}

}  // namespace
}  // namespace quarnel::peers::ask_receipt_test
