#include "hub/internal/node.h"

#include <gtest/gtest.h>

#include "hub/internal/messages.h"
#include "support/fake_clocks.h"

namespace quarnel::hub {
namespace {

using namespace std::chrono_literals;

std::int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A node on clocks the test moves, whose connects are accepted with a token ending `token_life`
// after the wall clock's time of the connect.
class NodeTimersTest : public ::testing::Test {
 protected:
  Node MakeNode() {
    NodeHooks hooks;
    hooks.connecting = [this](std::string_view) {
      Admission a;
      a.kind = Admission::Kind::kAccept;
      a.user = "maria";
      a.expires = unixSeconds(clocks_.Wall() + token_life_);
      a.channels = {"shop"};
      return a;
    };
    hooks.now = clocks_.WallFn();
    hooks.steady = clocks_.SteadyFn();
    return Node(std::move(hooks));
  }

  // A connection opened and, unless `connect` is false, connected; what it was sent is taken.
  std::shared_ptr<Client> Open(Node& node, bool connect = true) {
    std::shared_ptr<Client> c = node.Open(nullptr, nullptr);
    if (connect) {
      node.Command(c, R"({"id":1,"connect":{"token":"t"}})");
      EXPECT_EQ(c->Take().messages.size(), 1u);  // the connect's reply
    }
    return c;
  }

  // What the node has for the connection after its timers ran: the messages and the end.
  static Client::Batch Ticked(Node& node, const std::shared_ptr<Client>& c) {
    node.Tick(c);
    return c->Take();
  }

  quarnel::testing::FakeClocks clocks_;
  base::Duration token_life_ = 24h;
};

// Pings every 25 s, a pong within 10 s and the connect's 15 s are elapsed time: a step of the
// wall clock by an hour, back or forward, moves none of them.
TEST_F(NodeTimersTest, AWallClockStepMovesNoTimer) {
  for (const base::Duration step : {-1h, 1h}) {
    SCOPED_TRACE(step == -1h ? "set back an hour" : "set forward an hour");
    Node node = MakeNode();
    const std::shared_ptr<Client> c = Open(node);
    const std::shared_ptr<Client> waiting = Open(node, /*connect=*/false);
    clocks_.StepWall(step);

    EXPECT_EQ(node.UntilDue(c), 25s);
    EXPECT_EQ(node.UntilDue(waiting), 15s);
    clocks_.Advance(14s);
    EXPECT_FALSE(Ticked(node, waiting).end);
    clocks_.Advance(1s);
    const Client::Batch timed_out = Ticked(node, waiting);
    ASSERT_TRUE(timed_out.end);
    EXPECT_EQ(timed_out.end->code, kConnectTimeout.code);

    clocks_.Advance(9s);
    EXPECT_TRUE(Ticked(node, c).messages.empty());
    EXPECT_EQ(node.UntilDue(c), 1s);
    clocks_.Advance(1s);
    const Client::Batch pinged = Ticked(node, c);
    ASSERT_EQ(pinged.messages.size(), 1u);
    EXPECT_EQ(*pinged.messages[0], kPing);
    EXPECT_FALSE(pinged.end);
    EXPECT_EQ(node.UntilDue(c), 10s);  // the pong's time
    clocks_.Advance(9s);
    EXPECT_FALSE(Ticked(node, c).end);
    clocks_.Advance(1s);
    const Client::Batch no_pong = Ticked(node, c);
    ASSERT_TRUE(no_pong.end);
    EXPECT_EQ(no_pong.end->code, kNoPong.code);
  }
}

// The token's expiry is dated by the wall clock: a clock set forward past it ends the
// connection, and one set back keeps the wait for it no longer than a ping's.
TEST_F(NodeTimersTest, ATokensExpiryFollowsTheWallClock) {
  token_life_ = 15min;
  Node node = MakeNode();
  const std::shared_ptr<Client> c = Open(node);
  clocks_.StepWall(-1h);
  EXPECT_EQ(node.UntilDue(c), 25s);
  EXPECT_FALSE(Ticked(node, c).end);
  clocks_.StepWall(2h);
  EXPECT_EQ(node.UntilDue(c), 0s);
  const Client::Batch expired = Ticked(node, c);
  ASSERT_TRUE(expired.end);
  EXPECT_EQ(expired.end->code, kExpired.code);
}

}  // namespace
}  // namespace quarnel::hub
