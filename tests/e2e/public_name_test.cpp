// A paired bridge whose server names a public name gets the wildcard certificate from a real
// ACME server (pebble) through the record the shop publishes, serves it to a handshake for one
// label under the name, keeps it across a restart, reports it, and follows the server when it
// names no public name or another one.
//
// The bridge trusts pebble's HTTPS as it trusts any server, through the system's CA bundle:
// it runs in a private mount namespace where a copy of /etc/ssl/certs with pebble's certificate
// added is mounted over the real one. That needs root; the test skips otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "e2e/pages_fixture.h"
#include "fakes/acme/pebble.h"
#include "support/eventually.h"
#include "support/run_command.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
using fakes::FakeShop;
using fakes::ShopAnswer;
using fakes::ShopRequest;
using fakes::ShopRoute;
using quarnel::testing::RunCommand;

const std::string kZone = "bridges.test";

class PublicNameTest : public PagesFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the bridge's own CA bundle needs a mount namespace";
    const std::string dir = bridge_.DataDir() + "-acme";
    std::filesystem::create_directories(dir);
    auto started = fakes::Pebble::Start(dir);
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    pebble_ = std::move(started).Value();

    // The system's certificates with pebble's front added, for the bridge's namespace.
    certs_ = dir + "/certs";
    ASSERT_EQ(RunCommand("cp -a /etc/ssl/certs " + certs_).status, 0);
    std::ofstream(certs_ + "/pebble-front.pem") << pebble_->FrontPem();
    std::ofstream(certs_ + "/ca-certificates.crt", std::ios::app) << pebble_->FrontPem();
    ASSERT_EQ(RunCommand("openssl rehash " + certs_).status, 0);
    auto root = pebble_->RootPem();
    ASSERT_TRUE(root.Ok()) << root.Err().Text();
    root_ = dir + "/pebble-root.pem";
    std::ofstream(root_) << *root;

    auto shop = FakeShop::Start();
    ASSERT_TRUE(shop.Ok()) << shop.Err().Text();
    shop_ = std::move(shop).Value();
    Name("shop-7");
    shop_->Handle(ShopRoute::kChallengeSet, [this](const ShopRequest& r) {
      auto body = boost::json::parse(r.body).as_object();
      pebble_->SetTxt(std::string(body.at("label").as_string()) + "." + kZone,
                      std::string(body.at("value").as_string()));
      return shop_->BuiltIn(r);
    });
    shop_->Handle(ShopRoute::kChallengeClear, [this](const ShopRequest& r) {
      pebble_->ClearTxt(label_ + "." + kZone);
      return shop_->BuiltIn(r);
    });
    Pair(*shop_);
  }

  // The sync names `label` (none when empty) with pebble's directory.
  void Name(const std::string& label) {
    label_ = label.empty() ? label_ : label;
    auto sync = boost::json::parse(PagesSyncAnswer({.poll_seconds = 5})).as_object();
    if (label.empty()) {
      sync["publicName"] = nullptr;
    } else {
      sync["publicName"] = {{"label", label}, {"zone", kZone}, {"acme", pebble_->Directory()}};
    }
    shop_->SetSync(boost::json::serialize(sync));
  }

  // `quarnel run` in a mount namespace of its own with the certificates above.
  std::unique_ptr<Process> RunTrusting() const {
    const std::string run = "mount --bind " + certs_ + " /etc/ssl/certs && exec " + QuarnelBin() +
                            " run --data-dir " + bridge_.DataDir() + " --control " +
                            bridge_.Control();
    return std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/unshare", "-m", "--propagation", "private", "--",
                                 "/bin/sh", "-c", run},
        bridge_.Environment());
  }

  // The subject of the certificate the encrypted port presents for `server_name` (none: no
  // SNI), and whether it verifies against pebble's root.
  struct Presented {
    std::string subject;
    bool pebbles = false;
  };
  Presented Handshake(const std::string& server_name) const {
    const std::string sni = server_name.empty()
                                ? "-noservername"
                                : "-servername " + server_name + " -verify_hostname " + server_name;
    const quarnel::testing::Ran ran =
        RunCommand("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(https_port_) +
                   " " + sni + " -CAfile " + root_);
    Presented p;
    const std::size_t at = ran.out.find("subject=");
    if (at != std::string::npos) p.subject = ran.out.substr(at, ran.out.find('\n', at) - at);
    p.pebbles = ran.out.find("Verify return code: 0 (ok)") != std::string::npos;
    return p;
  }

  bool Held(std::chrono::milliseconds within) const {
    return StatusHolds(
        [](const boost::json::value& s) { return At(s, "lan.publicName.held") == "true"; }, within);
  }

  std::unique_ptr<fakes::Pebble> pebble_;
  std::unique_ptr<FakeShop> shop_;
  std::string certs_;
  std::string root_;
  std::string label_;
};

TEST_F(PublicNameTest, GetsServesKeepsAndFollowsTheServersName) {
  std::unique_ptr<Process> bridge = RunTrusting();
  // The record waits the program's own 45 seconds to spread before the challenge is answered.
  ASSERT_TRUE(Held(150s)) << bridge->Err();
  const boost::json::value status = Status();
  EXPECT_EQ(At(status, "lan.publicName.name"), "*.shop-7.bridges.test");
  EXPECT_EQ(At(status, "lan.publicName.on"), "true");
  EXPECT_FALSE(At(status, "lan.publicName.notAfter").empty());
  EXPECT_EQ(shop_->Count(ShopRoute::kChallengeSet), 1u);
  EXPECT_EQ(shop_->Count(ShopRoute::kChallengeClear), 1u);

  const Presented named = Handshake("x.shop-7.bridges.test");
  EXPECT_TRUE(named.pebbles) << named.subject;
  const Presented plain = Handshake("");
  EXPECT_FALSE(plain.pebbles) << plain.subject;
  EXPECT_NE(plain.subject, named.subject);
  EXPECT_FALSE(Handshake("shop-7.bridges.test").pebbles);

  // The heartbeat reports the label and the certificate's end.
  ASSERT_TRUE(quarnel::testing::Eventually(
      [&] {
        for (const ShopRequest& r : shop_->Requests(ShopRoute::kHeartbeat)) {
          if (r.body.find(R"("publicName":{"label":"shop-7","notAfter":")") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      20s));

  // After a restart the kept certificate is served without a new order.
  bridge->Signal(SIGTERM);
  ASSERT_TRUE(bridge->Wait(20s));
  bridge = RunTrusting();
  ASSERT_TRUE(Held(30s)) << bridge->Err();
  EXPECT_TRUE(Handshake("x.shop-7.bridges.test").pebbles);
  EXPECT_EQ(shop_->Count(ShopRoute::kChallengeSet), 1u);

  // A sync without a public name turns it off; what is held is still served.
  Name("");
  ASSERT_TRUE(StatusHolds(
      [](const boost::json::value& s) { return At(s, "lan.publicName.on") == "false"; }, 30s))
      << bridge->Err();
  EXPECT_EQ(At(Status(), "lan.publicName.held"), "true");
  EXPECT_TRUE(Handshake("x.shop-7.bridges.test").pebbles);

  // Another name replaces it at once.
  Name("shop-8");
  ASSERT_TRUE(StatusHolds(
      [](const boost::json::value& s) {
        return At(s, "lan.publicName.name") == "*.shop-8.bridges.test" &&
               At(s, "lan.publicName.held") == "false";
      },
      30s))
      << bridge->Err();
  EXPECT_FALSE(Handshake("x.shop-7.bridges.test").pebbles);

  bridge->Signal(SIGTERM);
  EXPECT_TRUE(bridge->Wait(20s));
}

}  // namespace
}  // namespace quarnel::e2e
