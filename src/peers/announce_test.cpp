// Sending this bridge's announcement: what it says of the store's count of the intents when the
// store cannot give it. A real store and a real UDP socket on loopback.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "peers/testing/peers.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

// Its own namespace: the package's tests are built together, and their helpers' names meet.
namespace quarnel::peers::announce_test {
namespace {

// The store's roles, whose count of the intents first runs the test's hook and fails with
// `rev_error` where the test sets one.
class CountingRoles final : public StoreRoles {
 public:
  using StoreRoles::StoreRoles;
  base::Result<std::int64_t> IntentRev(const base::Context& ctx) override {
    if (before_rev) before_rev();
    if (rev_error) return *rev_error;
    return StoreRoles::IntentRev(ctx);
  }
  std::function<void()> before_rev;
  std::optional<base::Error> rev_error;
};

// A count that the node's end cut off is not said; one that the store fails to give is, once.
TEST(Announce, ACountOfTheIntentsThatTheNodesEndCutOffIsNotSaid) {
  ::quarnel::testing::TempDir dir("peers-announce");
  std::unique_ptr<store::Store> store = store::testing::OpenStore(dir.File("bridge.db"));
  ASSERT_NE(store, nullptr);
  CountingRoles roles(*store);
  auto lines = std::make_shared<::quarnel::testing::LogLines>();
  Config config{.bridge_id = "self",
                .name = "Front till",
                .key = testing::NewKey().key,
                .store = &roles,
                .settings = &store->Settings(),
                .log = ::quarnel::testing::LoggerTo(lines)};
  auto node = Node::New(std::move(config));
  ASSERT_TRUE(node.Ok()) << node.Err().Text();
  auto sockets = Listen(0);
  ASSERT_TRUE(sockets.Ok()) << sockets.Err().Text();
  (*node)->Open(std::move(sockets->tcp), std::nullopt, "");
  const std::string said = "the store cannot say how far the intents have moved";

  // The node ends while the store counts.
  const base::Context loop = base::Context::Background().WithCancel();
  roles.before_rev = [&] { loop.Cancel(); };
  NodeTesting::Announce(**node, &sockets->udp, loop);
  EXPECT_EQ(lines->Count(said), 0);

  roles.before_rev = nullptr;
  roles.rev_error = base::Error("disk I/O error");
  for (int i = 0; i < 2; ++i) NodeTesting::Announce(**node, &sockets->udp);
  EXPECT_EQ(lines->Count({said, "disk I/O error"}), 1);
}

}  // namespace
}  // namespace quarnel::peers::announce_test
