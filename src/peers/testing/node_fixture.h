// The fixture of the sibling node's tests that drive one node over a real store with clocks the
// test moves: its announcements taken as datagrams, its callbacks counted, its log kept.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "peers/announcement.h"
#include "peers/node.h"
#include "peers/testing/peers.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace quarnel::peers::testing {

using namespace std::chrono_literals;

inline const std::string kSource = "192.168.1.30";

// One node over a real store, with clocks the test moves and every callback counted.
class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  // The node made anew on the test's clocks, or with `options`.
  void open() {
    open(Options{clock_.WallFn(), [] { return std::vector<netif::IPv4>{}; }, clock_.SteadyFn()});
  }
  void open(Options options) {
    node_.reset();
    roles_.reset();
    store_.reset();
    store_ = store::testing::OpenStore(dir_.File("bridge.db"));
    ASSERT_NE(store_, nullptr);
    roles_ = std::make_unique<StoreRoles>(*store_);
    Config config;
    config.bridge_id = "self";
    config.name = "Front till";
    config.key = self_.key;
    config.store = roles_.get();
    config.settings = &store_->Settings();
    config.changed = [this] { ++changed_; };
    config.borrow = [this](const std::vector<printers::Config>& lent,
                           const std::set<std::string>& standing) {
      borrowed_.push_back({lent, standing});
      if (lending_) lending_();
    };
    config.log = ::quarnel::testing::LoggerTo(lines_);
    auto made = Node::New(std::move(config), std::move(options));
    ASSERT_TRUE(made.Ok()) << made.Err().Text();
    node_ = std::move(made).Value();
  }

  // A datagram of `key`'s bridge as it would announce itself at the wall clock's time.
  std::string announcement(const TestKey& key, const std::string& id, std::uint64_t seq,
                           std::int64_t rev = 1, base::Duration skew = 0s) {
    auto a = Announce(key.key, id, clock_.Wall() + skew, seq, 47613, {"192.168.1.31"}, rev);
    EXPECT_TRUE(a.Ok());
    return EncodeAnnouncement(*a);
  }
  void take(const std::string& datagram, const std::string& source = kSource) {
    NodeTesting::Take(*node_, datagram, source, clock_);
  }
  // Keeps a waiting copy of `origin`'s intent recorded 8 days ago, older than the copies kept.
  void takeOldCopy(const std::string& key, const std::string& origin) {
    store::Intent row;
    row.key = key;
    row.kind = "order.place";
    row.payload = {'{', '}'};
    row.origin = origin;
    row.state = "waiting";
    row.recorded_at = clock_.Wall() - 8 * std::chrono::hours(24);
    ASSERT_TRUE(store_->Copies().TakeCopies(base::Context::Background(), "self", {row}).Ok());
  }
  bool heard(const std::string& id) {
    for (const Heard& h : node_->Report()) {
      if (h.id == id) return h.heard;
    }
    return false;
  }

  ::quarnel::testing::TempDir dir_{"peers-test"};
  std::shared_ptr<::quarnel::testing::LogLines> lines_ =
      std::make_shared<::quarnel::testing::LogLines>();
  FakeClocks clock_;
  TestKey self_ = NewKey();
  TestKey a_ = NewKey();
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<StoreRoles> roles_;
  std::unique_ptr<Node> node_;
  int changed_ = 0;
  std::vector<std::pair<std::vector<printers::Config>, std::set<std::string>>> borrowed_;
  std::function<void()> lending_;  // what happens while the printer manager borrows
};

}  // namespace quarnel::peers::testing
