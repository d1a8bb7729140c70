// Two bridges' nodes on one private network of namespaces the test makes: they hear each
// other's broadcasts, shake hands over mutual TLS, and a third host's replay is refused. The
// nodes refuse loopback senders, so these tests need the namespaces (and root).
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "peers/announcement.h"
#include "peers/testing/peers_testing.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/shop_network.h"
#include "support/temp_dir.h"

namespace quarnel::peers {
namespace {

using testing::NewKey;
using testing::SiblingOf;
using testing::TestKey;

// A bridge on host `host` of the network, with its node on the peer port 47613 there.
struct Bridge {
  Bridge(const ::quarnel::testing::ShopNetwork& net, std::size_t host_in, std::string id_in)
      : host(host_in), id(std::move(id_in)) {
    store = std::move(store::Open(base::Context::Background(), dir.File("bridge.db"))).Value();
    roles = std::make_unique<StoreRoles>(*store);
    Config config{id, "bridge " + id, key.key, roles.get(), {}, {}, {}, {}, {}, {},
                  base::Logger::Discard()};
    node = std::move(Node::New(std::move(config))).Value();
    auto sockets = net.In(host, [] { return Listen(kDefaultPeerPort); });
    EXPECT_TRUE(sockets && sockets->Ok());
    if (sockets && sockets->Ok()) node->Open(std::move((*sockets)->tcp), std::move((*sockets)->udp), "");
  }
  Sibling AsSibling() const {
    return SiblingOf(id, key, {::quarnel::testing::ShopNetwork::Address(host)});
  }
  bool Hears(const std::string& sibling) {
    for (const Heard& h : node->Report()) {
      if (h.id == sibling) return h.heard;
    }
    return false;
  }

  std::size_t host;
  std::string id;
  TestKey key = NewKey();
  ::quarnel::testing::TempDir dir{"peers-ns"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<StoreRoles> roles;
  std::unique_ptr<Node> node;
};

class PeersNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(net_.Make()) << net_.Failed();
  }
  void TearDown() override {
    ctx_.Cancel();
    for (std::thread& t : running_) t.join();
  }
  // Runs the node's loop on a thread of its host, so that it lists that host's networks.
  void run(Bridge& b) {
    running_.emplace_back([this, &b] {
      net_.In(b.host, [&] {
        b.node->Run(ctx_);
        return 0;
      });
    });
  }

  // A bridge that outlives its node's loop: the fixture stops the loops first.
  Bridge& bridge(std::size_t host, const std::string& id) {
    bridges_.push_back(std::make_unique<Bridge>(net_, host, id));
    return *bridges_.back();
  }

  ::quarnel::testing::ShopNetwork net_{"peer", 3};
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::vector<std::thread> running_;
};

TEST_F(PeersNetwork, TwoNodesHearEachOtherAndShakeHands) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b");
  // b is listed without addresses: a hears it by the subnet broadcast alone.
  a.node->SetSiblings({SiblingOf("b", b.key)});
  b.node->SetSiblings({a.AsSibling()});
  run(a);
  run(b);
  EXPECT_TRUE(::quarnel::testing::Eventually([&] { return a.Hears("b") && b.Hears("a"); }));
  EXPECT_EQ(NodeTesting::SourceOf(*a.node, "b"), ::quarnel::testing::ShopNetwork::Address(1));

  // b's peer port TLS on another port of its host; a calls it from its own.
  auto server = net_.In(1, [&] {
    auto listener = http::Listener::Listen(::quarnel::testing::ShopNetwork::Address(1) + ":47700");
    http::Options options;
    options.tls = NodeTesting::ServerTls(*b.node);
    return http::Server::Serve(
        std::move(*listener),
        [](http::Request&) { return http::Response::With(200, "text/plain", "ok"); },
        std::move(options));
  });
  ASSERT_TRUE(server && server->Ok());
  auto called = net_.In(0, [&] {
    return testing::CallOnce(*NodeTesting::ClientOf(*a.node, "b"),
                             ::quarnel::testing::ShopNetwork::Address(1), 47700);
  });
  ASSERT_TRUE(called.has_value());
  EXPECT_TRUE(called->Ok()) << called->Text();
  (void)(**server)->Close(std::chrono::seconds(1));
}

TEST_F(PeersNetwork, AThirdHostReplayingACapturedAnnouncementIsRefused) {
  Bridge& a = bridge(0, "a");
  Bridge& b = bridge(1, "b");
  const TestKey c_key = NewKey();
  a.node->SetSiblings({b.AsSibling()});
  b.node->SetSiblings({a.AsSibling(), SiblingOf("c", c_key)});
  auto c_udp = net_.In(2, [] { return UdpSocket::Open(kDefaultPeerPort); });
  ASSERT_TRUE(c_udp && c_udp->Ok());
  UdpSocket& udp = **c_udp;
  run(a);
  run(b);

  // Host c hears a's broadcast like every host of the network.
  std::vector<char> buffer(kMaxAnnouncementBytes + 1);
  std::string datagram;
  while (datagram.empty()) {
    auto captured = udp.Receive(buffer);
    ASSERT_TRUE(captured.Ok());
    if (captured->source == ::quarnel::testing::ShopNetwork::Address(0)) {
      datagram.assign(buffer.data(), captured->size);
    }
  }
  ASSERT_TRUE(::quarnel::testing::Eventually([&] { return b.Hears("a"); }));
  const std::uint64_t seq_before = NodeTesting::LastSeqOf(*b.node, "a");

  // The replay, then c's own announcement: once c is heard, the replay has been read.
  const auto b_address = *netif::ParseIPv4(::quarnel::testing::ShopNetwork::Address(1));
  ASSERT_TRUE(udp.SendTo(datagram, b_address, kDefaultPeerPort).Ok());
  auto own = Announce(c_key.key, "c", base::Clock::now(), 1, kDefaultPeerPort, {}, 0);
  ASSERT_TRUE(udp.SendTo(EncodeAnnouncement(*own), b_address, kDefaultPeerPort).Ok());
  EXPECT_TRUE(::quarnel::testing::Eventually([&] { return b.Hears("c"); }));
  EXPECT_EQ(NodeTesting::SourceOf(*b.node, "a"), ::quarnel::testing::ShopNetwork::Address(0));
  EXPECT_GE(NodeTesting::LastSeqOf(*b.node, "a"), seq_before);
}

}  // namespace
}  // namespace quarnel::peers
