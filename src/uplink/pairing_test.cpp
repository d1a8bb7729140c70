#include "uplink/pairing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>

#include "base/base64.h"
#include "base/json_read.h"
#include "fakes/shop/fake_shop.h"
#include "crypto/handles.h"
#include "secret/secret.h"
#include "uplink/store_roles.h"
#include "uplink/testing/uplink.h"

namespace quarnel::uplink {
namespace {

using fakes::FakeShop;
using fakes::ShopAnswer;
using fakes::ShopRoute;
using testing::B;
using testing::CountingSettings;
using testing::S;

// The store as the pairing sees it, with the calls it gets counted and the unsent receipts
// chosen by the test.
class SpySettings : public CountingSettings, public UnsentReceiptsSource, public PairingForgetter {
 public:
  using CountingSettings::CountingSettings;

  base::Result<std::vector<store::Intent>> UnsentReceipts(const base::Context&) override {
    if (unsent_error) return *unsent_error;
    return unsent;
  }
  base::Status ForgetPairing(const base::Context& ctx, const SettingsMap& values) override {
    ++forgets;
    forgotten = values;
    if (forget_error) return *forget_error;
    return store_.Settings().ForgetPairing(ctx, values);
  }
  // Every role.
  // As the bridge pairs: the public name's settings are emptied too, but for its account.
  PairingRoles Roles() {
    SettingsMap forget;
    for (const char* key : {"publicname.label", "publicname.zone", "publicname.acme",
                            "publicname.key", "publicname.chain", "publicname.issuer",
                            "publicname.next", "publicname.failures", "publicname.imposed"}) {
      forget[key] = Bytes();
    }
    return {*this, this, this, std::move(forget)};
  }

  std::vector<store::Intent> unsent;
  std::optional<base::Error> unsent_error;
  std::optional<base::Error> forget_error;
  int forgets = 0;
  SettingsMap forgotten;
};

store::Intent receipt(std::string key, std::string payload) {
  store::Intent r;
  r.key = std::move(key);
  r.kind = "receipt.issued";
  r.bridge_id = "bridge-1";
  r.staff_user_id = "u<7>";
  r.state = "waiting";
  r.payload = B(payload);
  r.recorded_at = base::WallClock::from_time_t(1797328800) + std::chrono::milliseconds(250);
  return r;
}

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shop = FakeShop::Start();
    ASSERT_TRUE(shop.Ok()) << shop.Err().Text();
    shop_ = std::move(*shop);
  }

  PairOutcome pairWith(const PairingRoles& roles, const std::string& export_path = "",
                       const std::string& code = "ABCD-EFGH-JKLM") {
    return PairWith(ctx_, roles, shop_->Origin() + "/", code, "0.5.1", "linux/amd64", export_path);
  }
  std::optional<Bytes> setting(std::string_view name) {
    auto v = db_.Store().Settings().Setting(ctx_, name);
    EXPECT_TRUE(v.Ok());
    return v.Ok() ? *v : std::nullopt;
  }

  base::Context ctx_ = base::Context::Background();
  testing::TestStore db_;
  std::unique_ptr<FakeShop> shop_;
};

TEST_F(PairingTest, StoresExactlyThePairingInOneForgetting) {
  SpySettings settings(db_.Store());
  ASSERT_TRUE(settings
                  .SetSettings(ctx_, {{"publicname.account", B("account-key")},
                                      {"publicname.label", B("old")}})
                  .Ok());
  PairOutcome outcome = pairWith(settings.Roles());
  ASSERT_TRUE(outcome.identity.Ok()) << outcome.identity.Err().Text();
  EXPECT_EQ(outcome.exported, 0);
  EXPECT_EQ(settings.forgets, 1);
  EXPECT_EQ(settings.writes, 1);  // the test's own

  std::vector<std::string> keys;
  for (const auto& [key, value] : settings.forgotten) keys.push_back(key);
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "api.origin",          "bridge.id",          "bridge.key",        "bridge.name",
          "bridge.token",        "documents.cursor",   "lan.grantSeconds",  "lan.origins",
          "lan.secret",          "printers.list",      "publicname.acme",   "publicname.chain",
          "publicname.failures", "publicname.imposed", "publicname.issuer", "publicname.key",
          "publicname.label",    "publicname.next",    "publicname.zone",   "siblings.list"}));
  const SettingsMap& v = settings.forgotten;
  EXPECT_EQ(S(v.at("api.origin")), shop_->Origin());
  EXPECT_EQ(S(v.at("bridge.id")), "bridge-1");
  EXPECT_EQ(S(v.at("bridge.name")), "Front desk");
  EXPECT_EQ(S(v.at("lan.origins")), "[]");
  EXPECT_EQ(S(v.at("lan.grantSeconds")), "0");
  for (const char* empty : {"lan.secret", "printers.list", "siblings.list", "documents.cursor",
                            "publicname.label", "publicname.next", "publicname.imposed"}) {
    EXPECT_TRUE(v.at(empty).empty()) << empty;
  }

  // The token and the key are stored sealed and open to what the server gave and what was
  // sent: the key is the seed, then the public key of the pair request.
  const std::string token = shop_->DeviceTokens().at(0);
  EXPECT_EQ(S(v.at("bridge.token")).find(token), std::string::npos);
  EXPECT_EQ(S(*secret::Open(v.at("bridge.token"))), token);
  const Bytes key = *secret::Open(v.at("bridge.key"));
  ASSERT_EQ(key.size(), 64u);
  auto request = base::ParseJson(shop_->Requests(ShopRoute::kPair).at(0).body);
  ASSERT_TRUE(request.Ok());
  const std::string sent = std::string(request->at("publicKey").as_string());
  EXPECT_EQ(sent.size(), 44u);
  EXPECT_EQ(*base::Base64Decode(sent, base::Base64::kStd), Bytes(key.begin() + 32, key.end()));
  crypto::KeyPtr from_seed(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), 32));
  ASSERT_TRUE(from_seed);
  Bytes derived(32);
  std::size_t len = 32;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(from_seed.get(), derived.data(), &len), 1);
  EXPECT_EQ(derived, Bytes(key.begin() + 32, key.end()));

  // What was stored reads back as the identity; the ACME account stays.
  auto loaded = LoadIdentity(ctx_, settings);
  ASSERT_TRUE(loaded.Ok()) << loaded.Err().Text();
  EXPECT_EQ((*loaded)->origin, outcome.identity->origin);
  EXPECT_EQ((*loaded)->device_token, token);
  EXPECT_EQ((*loaded)->private_key, outcome.identity->private_key);
  EXPECT_EQ(S(*setting("publicname.account")), "account-key");
  EXPECT_EQ(S(*setting("publicname.label")), "");
  EXPECT_EQ(S(*setting("lan.origins")), "[]");
}

TEST_F(PairingTest, WithoutForgettingTheSettingsAreWrittenInOneCall) {
  CountingSettings settings(db_.Store());
  PairOutcome outcome = pairWith({settings});
  ASSERT_TRUE(outcome.identity.Ok()) << outcome.identity.Err().Text();
  EXPECT_EQ(settings.writes, 1);
  EXPECT_EQ(S(*setting("bridge.id")), "bridge-1");
}

TEST_F(PairingTest, NothingIsStoredWhenThePairingFails) {
  SpySettings settings(db_.Store());
  struct Case {
    std::string address;
    std::string code;
    std::optional<ShopAnswer> answer;
    std::string text;
  };
  const Case cases[] = {
      {shop_->Origin(), "WXYZ-WXYZ-WXYZ", std::nullopt,
       "the API answered 403 code_unknown: this pairing code is unknown or used up"},
      {shop_->Origin(), "ABCD-EFGH-JKLM",
       ShopAnswer::Json(R"({"bridge":{"id":"","name":"x"},"deviceToken":"tok"})"),
       "the API accepted the code but its answer names no bridge"},
      {shop_->Origin(), "ABCD-EFGH-JKLM", ShopAnswer::Json(R"({"bridge":{"id":"b1"}})"),
       "the API accepted the code but its answer names no bridge"},
      {"ftp://shop.example", "ABCD-EFGH-JKLM", std::nullopt,
       R"("ftp://shop.example" is not an http(s) address)"},
  };
  for (const auto& c : cases) {
    if (c.answer) shop_->FailNext(ShopRoute::kPair, 1, *c.answer);
    PairOutcome outcome =
        PairWith(ctx_, settings.Roles(), c.address, c.code, "0.5.1", "linux/amd64", "");
    ASSERT_FALSE(outcome.identity.Ok()) << c.text;
    EXPECT_EQ(outcome.identity.Err().Text(), c.text);
  }
  EXPECT_EQ(settings.forgets, 0);
  EXPECT_FALSE(setting("api.origin").has_value());
  EXPECT_EQ(shop_->Count(ShopRoute::kPair), 3u);
}

TEST_F(PairingTest, APairingTheStoreCouldNotKeep) {
  SpySettings settings(db_.Store());
  settings.forget_error = base::Error("database is locked");
  PairOutcome outcome = pairWith(settings.Roles());
  ASSERT_FALSE(outcome.identity.Ok());
  EXPECT_EQ(outcome.identity.Err().Text(),
            "paired, but the pairing could not be stored; ask the console for a new code: "
            "database is locked");
  EXPECT_TRUE(base::Is(outcome.identity.Err(), *settings.forget_error));
}

TEST_F(PairingTest, UnsentReceiptsStopThePairing) {
  SpySettings settings(db_.Store());
  settings.unsent = {receipt("r1", "{}")};
  PairOutcome one = pairWith(settings.Roles());
  ASSERT_FALSE(one.identity.Ok());
  EXPECT_EQ(one.identity.Err().Text(),
            "This PC holds 1 receipt not yet sent to the system. Let it reach the internet so it "
            "can send it, then pair again.");
  ASSERT_NE(base::As<UnsentReceiptsError>(one.identity.Err()), nullptr);
  EXPECT_EQ(base::As<UnsentReceiptsError>(one.identity.Err())->count, 1);
  EXPECT_EQ(one.exported, 0);

  settings.unsent.push_back(receipt("r2", "{}"));
  PairOutcome two = pairWith(settings.Roles());
  EXPECT_EQ(two.identity.Err().Text(),
            "This PC holds 2 receipts not yet sent to the system. Let it reach the internet so "
            "it can send them, then pair again.");
  EXPECT_EQ(base::As<UnsentReceiptsError>(two.identity.Err())->count, 2);

  settings.unsent_error = base::Error("disk I/O error");
  PairOutcome unknown = pairWith(settings.Roles());
  EXPECT_EQ(unknown.identity.Err().Text(),
            "could not count the receipts not yet sent; nothing was paired: disk I/O error");

  EXPECT_EQ(shop_->Count(ShopRoute::kPair), 0u);
  EXPECT_EQ(settings.forgets, 0);
}

TEST_F(PairingTest, TheExportComesFirstAndExactly) {
  SpySettings settings(db_.Store());
  store::Intent first =
      receipt("receipt:bridge-1:p1", R"({"total":1250,"note":"<b> & c","lines":[1,2]})");
  first.origin = "bridge-0";
  first.order_id = "o-1";
  store::Intent second = receipt("receipt:bridge-1:p2", R"({"total":0})");
  second.after_intent = "k-order";
  second.state = "sending";
  second.recorded_at = base::WallClock::from_time_t(1797328801);
  settings.unsent = {first, second};

  const std::string path = db_.Dir().File("unsent-receipts-20261215T100000Z.json");
  PairOutcome outcome = pairWith(settings.Roles(), path);
  ASSERT_TRUE(outcome.identity.Ok()) << outcome.identity.Err().Text();
  EXPECT_EQ(outcome.exported, 2);
  EXPECT_EQ(quarnel::testing::ReadFile(path),
            R"({
  "kind": "receipt.issued",
  "receipts": [
    {
      "idempotencyKey": "receipt:bridge-1:p1",
      "bridgeId": "bridge-1",
      "origin": "bridge-0",
      "orderId": "o-1",
      "staffUserId": "u<7>",
      "recordedAt": "2026-12-15T10:00:00.25Z",
      "state": "waiting",
      "payload": {
        "total": 1250,
        "note": "<b> & c",
        "lines": [
          1,
          2
        ]
      }
    },
    {
      "idempotencyKey": "receipt:bridge-1:p2",
      "bridgeId": "bridge-1",
      "afterIntent": "k-order",
      "staffUserId": "u<7>",
      "recordedAt": "2026-12-15T10:00:01Z",
      "state": "sending",
      "payload": {
        "total": 0
      }
    }
  ]
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file is never overwritten: an existing one stops the pairing before the server.
  shop_->ClearRequests();
  PairOutcome again = pairWith(settings.Roles(), path);
  ASSERT_FALSE(again.identity.Ok());
  EXPECT_EQ(again.identity.Err().Text(), "the receipts not yet sent could not be written to " +
                                             path + "; nothing was paired: open " + path +
                                             ": file exists");
  EXPECT_EQ(again.exported, 0);
  EXPECT_EQ(shop_->Count(ShopRoute::kPair), 0u);

  // Receipts written out count even when the pairing after them fails.
  const std::string other = db_.Dir().File("unsent-receipts-20261215T100500Z.json");
  PairOutcome refused = pairWith(settings.Roles(), other, "WXYZ-WXYZ-WXYZ");
  ASSERT_FALSE(refused.identity.Ok());
  EXPECT_EQ(refused.exported, 2);
}

// The guard reads the store's own unsent receipts.
TEST_F(PairingTest, TheStoresUnsentReceiptsGuardThePairing) {
  store::Store& db = db_.Store();
  store::Intent order = receipt("k-order", R"({"items":[]})");
  order.kind = "order.place";
  store::Intent sent = receipt("receipt:bridge-1:p1", R"({"total":100})");
  sent.after_intent = "k-order";
  store::Intent waiting = receipt("receipt:bridge-1:p2", R"({"total":200})");
  waiting.order_id = "o-2";
  ASSERT_TRUE(db.Intents().RecordIntents(ctx_, {order, sent, waiting}).Ok());
  ASSERT_TRUE(db.Intents().SettleIntents(ctx_, {{sent.key, "applied", "", "o-1", "7"}}, "").Ok());

  StoreRoles settings(db);
  const PairingRoles roles{db.Settings(), &settings, &settings};
  PairOutcome refused = pairWith(roles);
  ASSERT_FALSE(refused.identity.Ok());
  EXPECT_EQ(base::As<UnsentReceiptsError>(refused.identity.Err())->count, 1);
  EXPECT_EQ(shop_->Count(ShopRoute::kPair), 0u);

  const std::string path = db_.Dir().File("unsent-receipts-20261215T100000Z.json");
  PairOutcome outcome = pairWith(roles, path);
  ASSERT_TRUE(outcome.identity.Ok()) << outcome.identity.Err().Text();
  EXPECT_EQ(outcome.exported, 1);
  const std::string exported = quarnel::testing::ReadFile(path);
  EXPECT_NE(exported.find(R"("idempotencyKey": "receipt:bridge-1:p2")"), std::string::npos);
  EXPECT_EQ(exported.find("receipt:bridge-1:p1"), std::string::npos);
  EXPECT_NE(exported.find(R"("total": 200)"), std::string::npos);
  // Pairing again keeps this bridge's own receipts: they still wait to be sent.
  auto still = db.Fiscal().UnsentReceipts(ctx_);
  ASSERT_TRUE(still.Ok());
  EXPECT_EQ(still->size(), 1u);
}

}  // namespace
}  // namespace quarnel::uplink
