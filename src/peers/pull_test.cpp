// Pulls that ask for the next intents page while the store writes the one before (the two
// overlap, and an end on either side keeps no cursor past rows that were not stored and leaves
// nothing of the pull running), pulls of a sibling that cannot be called, and which failed pulls
// are said. Real nodes and a fake sibling on a network of namespaces (root).
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "peers/announcement.h"
#include "peers/internal/rows.h"
#include "peers/testing/network.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/eventually.h"

// Its own namespace: the package's tests are built together, and their helpers' names meet.
namespace quarnel::peers::pull_test {
namespace {

using namespace std::chrono_literals;
using ::quarnel::testing::Eventually;
using ::quarnel::testing::ShopNetwork;
using testing::FakeClocks;
using testing::FakeSibling;
using testing::json;
using testing::kBackground;
using testing::PeersNetwork;
using testing::SiblingOf;

constexpr int kPages = 3;

// The store's roles, with a hook that runs before each writing of a page's copies (its
// number counts from 1); an error from it is the writing's.
class HookedRoles final : public StoreRoles {
 public:
  using Hook = std::function<base::Status(int writing)>;
  HookedRoles(store::Store& store, Hook hook) : StoreRoles(store), hook_(std::move(hook)) {}

  base::Result<store::Copied> TakeCopies(const base::Context& ctx, std::string_view self,
                                         const std::vector<store::Intent>& rows) override {
    // Only the pull's own task writes copies.
    if (base::Status hooked = hook_(++writings_); !hooked.Ok()) return hooked.Err();
    return StoreRoles::TakeCopies(ctx, self, rows);
  }

 private:
  Hook hook_;
  int writings_ = 0;
};

// Bridge a on host 0, which pulls from b through the hooked roles.
struct Puller {
  explicit Puller(HookedRoles::Hook hook) {
    store = store::testing::OpenStore(dir.File("bridge.db"));
    roles = std::make_unique<HookedRoles>(*store, std::move(hook));
    Config config{.bridge_id = "a",
                  .name = "bridge a",
                  .key = key.key,
                  .store = roles.get(),
                  .settings = &store->Settings(),
                  .log = ::quarnel::testing::LoggerTo(lines)};
    node = std::move(Node::New(std::move(config))).Value();
  }
  std::vector<std::string> copies() {
    std::vector<std::string> keys;
    auto held = store->Copies().PendingCopies(kBackground, {"b"}, 10);
    for (const store::Intent& in : held->intents) keys.push_back(in.key);
    return keys;
  }
  std::pair<std::int64_t, int> cursorAndFailures() {
    std::pair<std::int64_t, int> out;
    NodeTesting::Edit(*node, "b", [&](auto& s) { out = {s.intents_since, s.failures}; });
    return out;
  }

  ::quarnel::testing::TempDir dir{"peers-pull"};
  testing::TestKey key = testing::NewKey();
  std::shared_ptr<::quarnel::testing::LogLines> lines =
      std::make_shared<::quarnel::testing::LogLines>();
  std::unique_ptr<store::Store> store;
  std::unique_ptr<HookedRoles> roles;
  std::unique_ptr<Node> node;
};

// b's intents page after `since`: one row "k-<rev>", and more up to page 3. Its numbers are
// ahead of every page, so that no page asks for numbers again.
http::Response pageOf(const std::string& target) {
  if (target.starts_with("/peer/v1/numbers")) {
    return json(200, R"({"rev":100,"more":false,"numbers":[]})");
  }
  const std::int64_t rev = std::stoll(target.substr(target.find("since=") + 6)) + 1;
  store::Intent in;
  in.key = "k-" + std::to_string(rev);
  in.kind = "order.place";
  in.payload = testing::BytesOf("{}");
  in.origin = "b";
  in.state = "waiting";
  in.recorded_at = base::WallClock::now();
  return json(200, intentsAnswerOf({rev, {in}, rev < kPages}));
}

std::string intentsSince(int since) { return "/peer/v1/intents?since=" + std::to_string(since); }

class PullAhead : public PeersNetwork {
 protected:
  // Makes b (the fake's certificate) and a know each other.
  void pair(testing::Bridge& b, Puller& a) {
    b.node->SetSiblings({SiblingOf("a", a.key, {ShopNetwork::Address(0)})});
    a.node->SetSiblings({b.AsSibling()});
  }
  void pull(Puller& a) {
    net_.In(0, [&] {
      NodeTesting::Pull(*a.node, "b");
      return 0;
    });
  }
  static bool asked(FakeSibling& fake, const std::string& target) {
    const std::vector<std::string> all = fake.Asked();
    return std::find(all.begin(), all.end(), target) != all.end();
  }
};

TEST_F(PullAhead, TheNextPageIsAskedForWhileTheStoreWritesTheOneBefore) {
  testing::Bridge& b = bridge(1, "b", false);
  FakeSibling fake(net_, 1, *b.node, pageOf);
  bool asked_while_writing = false;
  Puller a([&](int writing) {
    if (writing == 1) {
      asked_while_writing = Eventually([&] { return asked(fake, intentsSince(1)); },
                                       std::chrono::seconds(5));
    }
    return base::OkStatus();
  });
  pair(b, a);
  pull(a);
  EXPECT_TRUE(asked_while_writing);
  EXPECT_EQ(a.copies(), (std::vector<std::string>{"k-1", "k-2", "k-3"}));
  EXPECT_EQ(a.cursorAndFailures(), std::make_pair(std::int64_t{3}, 0));
}

TEST_F(PullAhead, AnEndOnEitherSideKeepsNoCursorPastRowsNotStored) {
  struct Case {
    std::string name;
    bool store_fails;  // the first page's writing fails, while the second is held at b
    int refused;       // b answers 503 to this page's cursor; -1: none
    std::vector<std::string> copies;
    int failures;  // failed calls counted
  };
  const std::vector<Case> cases = {
      {"the store fails while the page ahead is held", true, -1, {}, 0},
      {"the page ahead fails while the store writes", false, 1, {"k-1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Bridge& b = bridge(1, "b", false);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    FakeSibling fake(net_, 1, *b.node, [&](const std::string& target) {
      if (target == intentsSince(c.refused)) return json(503, R"({"error":"busy","message":"x"})");
      if (c.store_fails && target == intentsSince(1)) {
        released.wait_for(std::chrono::seconds(30));
      }
      return pageOf(target);
    });
    Puller a([&](int writing) {
      if (c.store_fails && writing == 1) return base::Status(base::Error("the disk is full"));
      return base::OkStatus();
    });
    pair(b, a);
    auto pulled = std::async(std::launch::async, [&] { pull(a); });
    // An early end cancels the page ahead rather than waiting on it.
    const std::future_status ended = pulled.wait_for(std::chrono::seconds(10));
    release.set_value();
    pulled.wait();
    EXPECT_EQ(ended, std::future_status::ready);
    EXPECT_EQ(a.copies(), c.copies);
    EXPECT_EQ(a.cursorAndFailures(), std::make_pair(std::int64_t{0}, c.failures));
    EXPECT_FALSE(asked(fake, intentsSince(2)));
    EXPECT_EQ(a.lines->Count("a sibling's intents could not be kept"), c.store_fails ? 1 : 0);
  }
}

// Bridge a on host 0 on clocks that the test moves, and the fake b on host 1, which announces
// itself to a all along while its peer port is closed and opened again.
class UnreachablePulls : public PeersNetwork {
 protected:
  void SetUp() override {
    PeersNetwork::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a_ = &bridge(
        0, "a", false,
        Options{clock_.WallFn(), [] { return std::vector<netif::IPv4>{}; }, clock_.SteadyFn()});
    b_ = &bridge(1, "b", false);
    a_->node->SetSiblings({b_->AsSibling()});
    b_->node->SetSiblings({a_->AsSibling()});
  }
  // The loop of a for `most` or until `done`: a tick every 500 ms on a's host, each waiting for
  // the pull it starts to end, and b's announcement every 2 s. Whether `done` came.
  bool run(base::Duration most, const std::function<bool()>& done) {
    const base::SteadyTime end = clock_.Steady() + most;
    for (; clock_.Steady() < end; clock_.Advance(500ms)) {
      if (ticks_++ % 4 == 0) {
        auto made = Announce(b_->key.key, "b", clock_.Wall(), seq_++, kDefaultPeerPort,
                             {ShopNetwork::Address(1)}, 1);
        EXPECT_TRUE(made.Ok());
        NodeTesting::Take(*a_->node, EncodeAnnouncement(*made), ShopNetwork::Address(1), clock_);
      }
      net_.In(0, [&] {
        NodeTesting::Tick(*a_->node);
        return 0;
      });
      EXPECT_TRUE(Eventually([&] { return !pulling(); }, 20s));
      if (done()) return true;
    }
    return false;
  }
  bool pulling() {
    bool out = false;
    NodeTesting::Edit(*a_->node, "b", [&](auto& s) { out = s.pulling; });
    return out;
  }
  int said(std::string_view part) { return a_->lines->Count(part); }

  FakeClocks clock_;
  testing::Bridge* a_ = nullptr;
  testing::Bridge* b_ = nullptr;
  std::uint64_t seq_ = 1;
  int ticks_ = 0;
};

// Heard all along, b cannot be called while its port is closed and is stood in for. Nothing but
// its pulls calls it then, and they try it again within seconds, not at their back-off (here a
// minute, as b announces no new intents): the first that works ends the standing in.
TEST_F(UnreachablePulls, AreTriedAgainSoonAndTheFirstThatWorksEndsTheStandingIn) {
  std::optional<FakeSibling> fake;
  fake.emplace(net_, 1, *b_->node, pageOf);
  ASSERT_TRUE(run(5s, [&] { return a_->Copied().size() == std::size_t{kPages}; }));
  fake.reset();
  ASSERT_TRUE(run(80s, [&] { return said("cannot be called for 10 seconds") == 1; }));
  EXPECT_TRUE(a_->StandsInFor("b"));
  fake.emplace(net_, 1, *b_->node, pageOf);
  EXPECT_TRUE(run(6s, [&] { return said("a sibling can be called again") == 1; }));
  EXPECT_FALSE(a_->StandsInFor("b"));
}

// Bridge a on host 0 on clocks that the test moves, with call limits short enough not to hold
// the test up, and the fake b on host 1 with the certificate of b's node, whose list decides
// whom b's peer port takes.
class PullFailures : public PeersNetwork {
 protected:
  // What happens while b holds a's call, which it answers only once a hangs up.
  enum class During { kNothing, kNodeEnds, kBridgeStops };

  testing::Bridge& puller() {
    return bridge(0, "a", false,
                  Options{clock_.WallFn(), [] { return std::vector<netif::IPv4>{}; },
                          clock_.SteadyFn(), CallLimits{.head = 5s, .call = 5s}});
  }
  void hear(testing::Bridge& a, testing::Bridge& b) {
    auto made = Announce(b.key.key, "b", clock_.Wall(), seq_++, kDefaultPeerPort,
                         {ShopNetwork::Address(1)}, 1);
    ASSERT_TRUE(made.Ok());
    NodeTesting::Take(*a.node, EncodeAnnouncement(*made), ShopNetwork::Address(1), clock_);
  }
  void pull(testing::Bridge& a, const base::Context& node_ctx) {
    net_.In(0, [&] {
      NodeTesting::Pull(*a.node, "b", node_ctx);
      return 0;
    });
  }
  static int failures(testing::Bridge& a) {
    int out = 0;
    NodeTesting::Edit(*a.node, "b", [&](auto& s) { out = s.failures; });
    return out;
  }

  FakeClocks clock_;
  std::uint64_t seq_ = 1;
};

// A failed pull of a heard sibling is said, unless it says nothing of the sibling's calls: the
// node's end cut it off, its time ran out while this bridge was stopped, or the sibling turned
// this bridge away before it could know it (at a shop's start, before its first sync gave it
// the list). A sibling that answered before and turns this bridge away now is said.
TEST_F(PullFailures, AreSaidOnlyWhenTheySayHowTheSiblingsCallsGo) {
  struct Case {
    std::string name;
    bool answered_before;  // a pull of a's worked before, b's list naming a
    bool listed;           // b's list names a at the pull that fails
    During during;
    bool said;
    int failures;  // failed pulls counted
  };
  const std::vector<Case> cases = {
      {"b turns a away before it ever knew a", false, false, During::kNothing, false, 1},
      {"b turns a away after it answered a", true, false, During::kNothing, true, 1},
      {"the call's time runs out", true, true, During::kNothing, true, 1},
      {"the node's end cuts the call off", true, true, During::kNodeEnds, false, 0},
      {"the call's time runs out while a is stopped", true, true, During::kBridgeStops, false, 1},
  };
  const std::string said = "a sibling is heard on the network and its calls fail";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Bridge& a = puller();
    testing::Bridge& b = bridge(1, "b", false);
    a.node->SetSiblings({b.AsSibling()});
    const base::Context node_ctx = base::Context::Background().WithCancel();
    std::atomic<bool> failing = false;
    FakeSibling fake(net_, 1, *b.node, [&](http::Request& req) {
      if (!failing) return pageOf(req.Target());
      if (c.during == During::kNodeEnds) node_ctx.Cancel();
      // a stops for 6 seconds: its clocks move on past a gap in its watch's beats.
      if (c.during == During::kBridgeStops) clock_.Advance(6s);
      req.Context().SleepFor(30s);
      return pageOf(req.Target());
    });
    const Sibling a_listed = SiblingOf("a", a.key, {ShopNetwork::Address(0)});
    if (c.answered_before) {
      b.node->SetSiblings({a_listed});
      pull(a, node_ctx);
      ASSERT_EQ(a.Copied().size(), std::size_t{kPages});
      // The next call dials afresh, so that b's port judges a's certificate again.
      NodeTesting::ClientOf(*a.node, "b")->CloseIdle();
    }
    b.node->SetSiblings(c.listed ? std::vector<Sibling>{a_listed} : std::vector<Sibling>{});
    hear(a, b);
    NodeTesting::Beat(*a.node);  // the watch of a's own stops runs
    failing = true;
    pull(a, node_ctx);
    EXPECT_EQ(a.lines->Count(said), c.said ? 1 : 0);
    EXPECT_EQ(failures(a), c.failures);
  }
}

// A sibling whose pulls keep failing for 10 s is said to be one that cannot be called, with the
// error of its last failed pull; one that turns this bridge away and never answered it (its list
// does not name this bridge), which its pulls do not say, with why too.
TEST_F(PullFailures, ASiblingThatCannotBeCalledIsSaidWithWhy) {
  struct Case {
    std::string name;
    bool answered_before;  // a pull of a's worked before, b's list naming a
    bool never_answered_said;
  };
  const std::vector<Case> cases = {
      {"b turns a away and never knew a", false, true},
      {"b turns a away after it answered a", true, false},
  };
  const std::string unreachable = "cannot be called for 10 seconds";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Bridge& a = puller();
    testing::Bridge& b = bridge(1, "b", false);
    a.node->SetSiblings({b.AsSibling()});
    const base::Context node_ctx = base::Context::Background();
    FakeSibling fake(net_, 1, *b.node, pageOf);
    if (c.answered_before) {
      b.node->SetSiblings({SiblingOf("a", a.key, {ShopNetwork::Address(0)})});
      pull(a, node_ctx);
      ASSERT_EQ(a.Copied().size(), std::size_t{kPages});
      NodeTesting::ClientOf(*a.node, "b")->CloseIdle();
    }
    b.node->SetSiblings({});
    // Heard every 2 s, and pulled at 0 s and 10 s; the tick after the second takes it.
    for (int second = 0; second <= 10; second += 2) {
      hear(a, b);
      NodeTesting::Beat(*a.node);
      if (second % 10 == 0) pull(a, node_ctx);
      if (second < 10) clock_.Advance(2s);
    }
    // No pull of the tick's own: they are the test's.
    NodeTesting::Edit(*a.node, "b", [](auto& s) { s.pulling = true; });
    net_.In(0, [&] {
      NodeTesting::Tick(*a.node);
      return 0;
    });
    const std::vector<std::string> said = a.lines->With(unreachable);
    ASSERT_EQ(said.size(), std::size_t{1}) << a.lines->All();
    EXPECT_NE(said[0].find("error="), std::string::npos) << said[0];
    EXPECT_EQ(said[0].find("never answered it") != std::string::npos, c.never_answered_said)
        << said[0];
  }
}

}  // namespace
}  // namespace quarnel::peers::pull_test
