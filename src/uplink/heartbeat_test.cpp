#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/time_text.h"
#include "support/update_key.h"
#include "uplink/testing/loop.h"

namespace quarnel::uplink::testing {
namespace {

using ::testing::ElementsAre;

base::WallTime At(std::string_view rfc3339) {
  auto parsed = base::ParseRfc3339(rfc3339);
  EXPECT_TRUE(parsed.Ok()) << rfc3339;
  return parsed.Ok() ? parsed->at : base::kZeroTime;
}

class FakePeers final : public Peers {
 public:
  int Port() override { return port; }
  bool Replayable(std::string_view) override { return true; }
  std::vector<PeerHeard> Report() override { return report; }
  int port = 0;
  std::vector<PeerHeard> report;
};

class FakeFinder final : public Finder {
 public:
  void Ask() override { ++asked; }
  Found Latest() override { return latest; }
  int asked = 0;
  Found latest;
};

class HeartbeatTest : public LoopTest {
 protected:
  // One round of a new uplink with the hooks as they are now; the heartbeat bodies it sent.
  std::vector<std::string> Beat() {
    link_.reset();
    shop_->ClearRequests();
    options_.version = "0.5.1";
    options_.platform = "linux/amd64";
    RunRounds(1);
    return Bodies(ShopRoute::kHeartbeat);
  }
};

TEST_F(HeartbeatTest, BodyTellsThePagesSideAndTheSiblingsOnlyWhenThereAreAny) {
  printers_.SetHealth({{"p1", {"reachable", {"ok", "closed"}, {}}}});
  FakePeers silent_node;  // does not listen, knows no sibling
  FakePeers node;
  node.port = 47613;
  for (int i = 1; i <= 9; ++i) {
    node.report.push_back({"s" + std::to_string(i), i == 2, At("2026-05-04T10:00:00.250Z")});
  }
  node.report.at(0).last_heard = base::kZeroTime;  // never heard

  struct Case {
    std::string name;
    bool pages;
    FakePeers* peers;
    std::string tail;  // the body after "printers"
  };
  const std::vector<Case> cases = {
      {"neither", false, nullptr, "}"},
      {"node alone, not listening", false, &silent_node,
       R"(,"lan":{"httpPort":null,"httpsPort":null,"peerPort":null},"peers":[]})"},
      {"node alone, eight siblings at most", false, &node,
       R"(,"lan":{"httpPort":null,"httpsPort":null,"peerPort":47613},"peers":[)"
       R"({"id":"s1","reachable":false},)"
       R"({"id":"s2","reachable":true,"lastHeardAt":"2026-05-04T10:00:00Z"},)"
       R"({"id":"s3","reachable":false,"lastHeardAt":"2026-05-04T10:00:00Z"},)"
       R"({"id":"s4","reachable":false,"lastHeardAt":"2026-05-04T10:00:00Z"},)"
       R"({"id":"s5","reachable":false,"lastHeardAt":"2026-05-04T10:00:00Z"},)"
       R"({"id":"s6","reachable":false,"lastHeardAt":"2026-05-04T10:00:00Z"},)"
       R"({"id":"s7","reachable":false,"lastHeardAt":"2026-05-04T10:00:00Z"},)"
       R"({"id":"s8","reachable":false,"lastHeardAt":"2026-05-04T10:00:00Z"}]})"},
      {"pages side alone", true, nullptr,
       R"(,"lan":{"httpPort":47611,"httpsPort":null,"rootCertificate":"AQID+A==","peerPort":null,)"
       R"("publicName":{"label":"shop-1","notAfter":"2026-08-01T09:30:00Z"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_ = {};
    hooks_.addresses = [] { return std::vector<std::string>{"192.168.1.20"}; };
    hooks_.peers = c.peers;
    if (c.pages) {
      hooks_.lan_ports = [] { return ListenerPorts{47611, 0}; };
      hooks_.lan_root = [] { return Bytes{1, 2, 3, 0xf8}; };
      hooks_.public_name_held = [] {
        return std::optional<PublicNameCertificate>({"shop-1", At("2026-08-01T09:30:00.999Z")});
      };
    }
    EXPECT_THAT(Beat(), ElementsAre(R"({"version":"0.5.1","platform":"linux/amd64",)"
                                    R"("addresses":["192.168.1.20"],"printers":[)"
                                    R"({"id":"p1","reach":"reachable","paper":"ok",)"
                                    R"("cover":"closed"}])" +
                                    c.tail));
  }

  // Nothing to tell: empty lists, never null; a held name that is none is left out.
  printers_.SetHealth({});
  hooks_ = {};
  hooks_.lan_ports = [] { return ListenerPorts{0, 47612}; };
  hooks_.public_name_held = [] { return std::optional<PublicNameCertificate>(); };
  EXPECT_THAT(Beat(), ElementsAre(R"({"version":"0.5.1","platform":"linux/amd64","addresses":[],)"
                                  R"("printers":[],"lan":{"httpPort":null,"httpsPort":47612,)"
                                  R"("peerPort":null}})"));
}

TEST_F(HeartbeatTest, TheAnswerAsksForASearchAndOffersUpdates) {
  const std::string manifest = R"({"version":"0.6.0"})";
  const Bytes signature =
      quarnel::testing::SignWithTestKey(Bytes(manifest.begin(), manifest.end()));
  ASSERT_EQ(signature.size(), 64u);
  const std::string manifest64 = base::Base64Encode(manifest, base::Base64::kStd);
  const std::string signature64 = base::Base64Encode(signature, base::Base64::kStd);

  FakeFinder finder;
  std::vector<std::pair<Bytes, Bytes>> offered;
  int no_update = 0;
  auto bind = [&](bool with_finder, bool with_on_update) {
    hooks_ = {};
    if (with_finder) hooks_.finder = &finder;
    if (with_on_update) {
      hooks_.on_update = [&](const Bytes& m, const Bytes& s) { offered.emplace_back(m, s); };
    }
    hooks_.on_no_update = [&] { ++no_update; };
  };

  // A search asked for, with and without a searcher; no offer.
  shop_->SetDiscover(true);
  bind(true, true);
  Beat();
  EXPECT_EQ(finder.asked, 1);
  EXPECT_EQ(no_update, 1);
  bind(false, true);
  Beat();
  EXPECT_EQ(finder.asked, 1);
  shop_->SetDiscover(false);

  // A signed offer is handed on as its bytes.
  shop_->OfferUpdate(manifest64, signature64);
  bind(true, true);
  Beat();
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(S(offered[0].first), manifest);
  EXPECT_EQ(offered[0].second, signature);
  EXPECT_EQ(finder.asked, 1);
  EXPECT_EQ(no_update, 2);

  // A signature that is not Base64 is not handed on.
  shop_->OfferUpdate(manifest64, "not base64!");
  Beat();
  EXPECT_EQ(offered.size(), 1u);
  EXPECT_EQ(lines_->Count("the server offered an update that cannot be read"), 1);

  // Without the launcher an offer is not looked at, not even to say it cannot be read.
  bind(true, false);
  Beat();
  EXPECT_EQ(lines_->Count("the server offered an update that cannot be read"), 1);
  EXPECT_EQ(no_update, 2);
}

TEST_F(HeartbeatTest, EachSearchResultIsOfferedOnceAndA404IsSaidOnceInARow) {
  FakeFinder finder;
  hooks_.finder = &finder;
  const std::string found = R"({"transport":"tcp","address":"192.168.1.50:9100","name":"Kitchen"})";
  const char kUnknown[] = "the server does not take found printers yet";

  Beat();  // no search yet
  EXPECT_EQ(shop_->Count(ShopRoute::kFound), 0u);

  finder.latest = {At("2026-05-04T10:00:00Z"), {found, found}};
  Beat();
  EXPECT_THAT(Bodies(ShopRoute::kFound),
              ElementsAre(R"({"printers":[)" + found + "," + found + "]}"));
  EXPECT_EQ(lines_->Count({"told the server what printers were found", "count=2"}), 1);
  // The same result within one uplink is not offered again.
  RunRounds(2);
  EXPECT_EQ(shop_->Count(ShopRoute::kFound), 1u);

  // Each new search is offered; 404 in a row is said once, and again after a success.
  shop_->Answer(ShopRoute::kFound, ShopAnswer::Error(404, "not_found", "no such route"));
  for (const char* at : {"2026-05-04T10:15:00Z", "2026-05-04T10:30:00Z"}) {
    finder.latest = {At(at), {}};
    RunRounds(1);
  }
  EXPECT_EQ(lines_->Count(kUnknown), 1);
  EXPECT_THAT(Bodies(ShopRoute::kFound).back(), R"({"printers":[]})");
  shop_->Reset(ShopRoute::kFound);
  finder.latest = {At("2026-05-04T10:45:00Z"), {}};
  RunRounds(1);
  shop_->Answer(ShopRoute::kFound, ShopAnswer::Error(404, "not_found", "no such route"));
  finder.latest = {At("2026-05-04T11:00:00Z"), {}};
  RunRounds(1);
  EXPECT_EQ(lines_->Count(kUnknown), 2);

  // Any other failure is a warning, and that result is not sent again.
  shop_->Answer(ShopRoute::kFound, ShopAnswer::Error(500, "", ""));
  finder.latest = {At("2026-05-04T11:15:00Z"), {}};
  const std::size_t before = shop_->Count(ShopRoute::kFound);
  RunRounds(2);
  EXPECT_EQ(shop_->Count(ShopRoute::kFound), before + 1);
  EXPECT_EQ(lines_->Count("could not tell the server what printers were found"), 1);
  EXPECT_EQ(Link().CurrentState().link, kConnected);

  // A search made after the PC's clock was set back is dated before the one offered last: it is
  // a new result all the same.
  shop_->Reset(ShopRoute::kFound);
  finder.latest = {At("2026-05-04T10:05:00Z"), {found}};
  RunRounds(1);
  EXPECT_EQ(shop_->Count(ShopRoute::kFound), before + 2);
  EXPECT_EQ(Bodies(ShopRoute::kFound).back(), R"({"printers":[)" + found + "]}");
}

// The bridge that ends while it tells the server a search result says nothing of it: the call
// was cut off, not failed. The server did not answer, so the result is offered again should the
// uplink run again.
TEST_F(HeartbeatTest, ASearchResultThatTheBridgesEndCutOffIsNotSaidAndOfferedAgain) {
  FakeFinder finder;
  hooks_.finder = &finder;
  finder.latest = {At("2026-05-04T10:00:00Z"), {}};
  shop_->Handle(ShopRoute::kFound, [this](const ShopRequest&) {
    StopRun();
    ShopAnswer late = ShopAnswer::Empty();
    late.delay = std::chrono::seconds(30);  // cut short when the shop closes
    return late;
  });
  RunRounds(1);
  EXPECT_EQ(shop_->Count(ShopRoute::kFound), 1u);
  EXPECT_EQ(lines_->Count("could not tell the server what printers were found"), 0);

  shop_->Reset(ShopRoute::kFound);
  RunRounds(1);
  EXPECT_EQ(shop_->Count(ShopRoute::kFound), 2u);
  EXPECT_EQ(lines_->Count({"told the server what printers were found", "count=0"}), 1);
  EXPECT_EQ(lines_->Count("could not tell the server what printers were found"), 0);
}

}  // namespace
}  // namespace quarnel::uplink::testing
