// What the sibling tests on a private network of namespaces share: a bridge (a node over its
// own store) on one host of the network, the fixture that makes the network and runs nodes'
// loops on their hosts, and a fake sibling whose peer port answers what the test writes. The
// nodes refuse loopback addresses, so these tests need the namespaces (and root).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "peers/testing/peers.h"
#include "store/store.h"
#include "store/testing/store.h"
#include "support/log_lines.h"
#include "support/shop_network.h"
#include "support/temp_dir.h"

namespace quarnel::peers::testing {

// A bridge on host `host` of the network, with its node on the peer port 47613 there.
struct Bridge {
  // `open`: the node takes the peer port of its host (a fake sibling's port does not).
  // `options`: the node's clocks, when the test moves time itself.
  Bridge(const ::quarnel::testing::ShopNetwork& net, std::size_t host_in, std::string id_in,
         bool open = true, Options options = {})
      : host(host_in), id(std::move(id_in)) {
    store = store::testing::OpenStore(dir.File("bridge.db"));
    roles = std::make_unique<StoreRoles>(*store);
    Config config{.bridge_id = id,
                  .name = "bridge " + id,
                  .key = key.key,
                  .store = roles.get(),
                  .settings = &store->Settings(),
                  .log = ::quarnel::testing::LoggerTo(lines)};
    config.printers = [] { return std::vector<std::string>{"p1", "p2"}; };
    config.wake = [this](const std::string& printer) {
      base::MutexLock lock(mu);
      woken.push_back(printer);
      if (wakes) wakes(printer);
    };
    config.copied = [this](const std::vector<std::string>& keys) {
      base::MutexLock lock(mu);
      copied.insert(copied.end(), keys.begin(), keys.end());
    };
    node = std::move(Node::New(std::move(config), std::move(options))).Value();
    if (!open) return;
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

  std::vector<std::string> Copied() {
    base::MutexLock lock(mu);
    return copied;
  }
  bool StandsInFor(const std::string& sibling) {
    for (const Heard& h : node->Report()) {
      if (h.id == sibling) return h.standing_in;
    }
    return false;
  }

  std::size_t host;
  std::string id;
  TestKey key = NewKey();
  std::shared_ptr<::quarnel::testing::LogLines> lines = std::make_shared<::quarnel::testing::LogLines>();
  base::Mutex mu;
  std::vector<std::string> woken GUARDED_BY(mu);
  std::function<void(const std::string& printer)> wakes GUARDED_BY(mu);  // told each wake-up
  std::vector<std::string> copied GUARDED_BY(mu);
  ::quarnel::testing::TempDir dir{"peers-ns"};
  std::unique_ptr<store::Store> store;
  std::unique_ptr<StoreRoles> roles;
  std::unique_ptr<Node> node;
};

class PeersNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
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
  Bridge& bridge(std::size_t host, const std::string& id, bool open = true, Options options = {}) {
    bridges_.push_back(std::make_unique<Bridge>(net_, host, id, open, std::move(options)));
    return *bridges_.back();
  }

  ::quarnel::testing::ShopNetwork net_{"peer", 3};
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::vector<std::unique_ptr<Bridge>> bridges_;
  std::vector<std::thread> running_;
};

// A sibling whose peer port the test plays on host `host`: the certificate of the node `as`,
// answers the test writes, and, when given, a gate in front of its connections. It keeps each
// request's target and body, read before the answer is asked for.
class FakeSibling {
 public:
  using Answer = std::function<http::Response(const std::string& target)>;
  using Handle = std::function<http::Response(http::Request& req)>;
  FakeSibling(const ::quarnel::testing::ShopNetwork& net, std::size_t host, Node& as, Answer answer)
      : FakeSibling(net, host, as,
                    Handle([answer = std::move(answer)](http::Request& req) {
                      return answer(req.Target());
                    })) {}
  FakeSibling(const ::quarnel::testing::ShopNetwork& net, std::size_t host, Node& as, Handle handle,
              http::ConnectionGate gate = {})
      : handle_(std::move(handle)) {
    auto served = net.In(host, [&] {
      auto listener = http::Listener::Listen(::quarnel::testing::ShopNetwork::Address(host) + ":" +
                                             std::to_string(kDefaultPeerPort));
      http::Options options;
      options.tls = NodeTesting::ServerTls(as);
      options.gate = std::move(gate);
      return http::Server::Serve(
          std::move(*listener),
          [this](http::Request& req) {
            auto body = req.ReadBody(1 << 20);
            {
              base::MutexLock lock(mu_);
              asked_.push_back(req.Target());
              bodies_.push_back(body.Ok() ? *body : "");
            }
            return handle_(req);
          },
          std::move(options));
    });
    EXPECT_TRUE(served && served->Ok());
    if (served && served->Ok()) server_ = std::move(**served);
  }
  ~FakeSibling() {
    if (server_) (void)server_->Close(std::chrono::seconds(1));
  }
  std::vector<std::string> Asked() {
    base::MutexLock lock(mu_);
    return asked_;
  }
  std::vector<std::string> Bodies() {
    base::MutexLock lock(mu_);
    return bodies_;
  }

 private:
  Handle handle_;
  std::unique_ptr<http::Server> server_;
  base::Mutex mu_;
  std::vector<std::string> asked_ GUARDED_BY(mu_);
  std::vector<std::string> bodies_ GUARDED_BY(mu_);
};

inline http::Response json(int status, std::string body) {
  return http::Response::With(status, "application/json", std::move(body));
}

}  // namespace quarnel::peers::testing
