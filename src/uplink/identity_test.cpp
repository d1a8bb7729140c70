#include "uplink/identity.h"

#include <gtest/gtest.h>

#include "secret/secret.h"
#include "uplink/uplink_testing.h"

namespace quarnel::uplink {
namespace {

using testing::B;

class IdentityTest : public ::testing::Test {
 protected:
  Bytes seal(const Bytes& plain) {
    auto sealed = secret::Seal(plain);
    EXPECT_TRUE(sealed.Ok());
    return *sealed;
  }
  void set(const SettingsMap& values) { ASSERT_TRUE(settings_.SetSettings(ctx_, values).Ok()); }

  base::Context ctx_ = base::Context::Background();
  testing::TestStore db_;
  StoreRoles settings_{db_.Store()};
};

TEST_F(IdentityTest, NotPaired) {
  auto id = LoadIdentity(ctx_, settings_);
  ASSERT_TRUE(id.Ok()) << id.Err().Text();
  EXPECT_FALSE(id->has_value());
}

TEST_F(IdentityTest, ReadsAndOpensThePairing) {
  const Bytes key(64, 7);
  set({{kOriginKey, B("https://shop.example")},
       {kBridgeIDKey, B("b1")},
       {kBridgeNameKey, B("Front desk")},
       {kTokenKey, seal(B("device-secret"))},
       {kKeyKey, seal(key)}});
  auto id = LoadIdentity(ctx_, settings_);
  ASSERT_TRUE(id.Ok()) << id.Err().Text();
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ((*id)->Origin, "https://shop.example");
  EXPECT_EQ((*id)->BridgeID, "b1");
  EXPECT_EQ((*id)->Name, "Front desk");
  EXPECT_EQ((*id)->DeviceToken, "device-secret");
  EXPECT_EQ((*id)->PrivateKey, key);
}

TEST_F(IdentityTest, EveryMissingPartIsNamedOnItsLine) {
  set({{kOriginKey, B("https://shop.example")}});
  auto id = LoadIdentity(ctx_, settings_);
  ASSERT_FALSE(id.Ok());
  EXPECT_EQ(id.Err().Text(),
            "the stored pairing is incomplete or cannot be opened on this machine: "
            "not set\nnot set\nnot set\nnot set");
  const auto* unreadable = base::As<UnreadablePairingError>(id.Err());
  ASSERT_NE(unreadable, nullptr);
  EXPECT_EQ(unreadable->Err.Text(), "not set\nnot set\nnot set\nnot set");
  EXPECT_TRUE(id.Err().Cause()->SameAs(unreadable->Err));
}

TEST_F(IdentityTest, SecretsThatDoNotOpenHere) {
  set({{kOriginKey, B("https://shop.example")},
       {kBridgeIDKey, B("b1")},
       {kBridgeNameKey, B("")},
       {kTokenKey, B("sealed on another PC, long enough to look like a box")},
       {kKeyKey, B("")}});
  auto id = LoadIdentity(ctx_, settings_);
  ASSERT_FALSE(id.Ok());
  ASSERT_NE(base::As<UnreadablePairingError>(id.Err()), nullptr);
  const std::string text = id.Err().Text();
  // The token's and the key's errors, one per line, in that order.
  const auto first = text.find("\nopen: ");
  EXPECT_EQ(text.find("the stored pairing is incomplete or cannot be opened on this machine: open: "),
            0u)
      << text;
  EXPECT_NE(first, std::string::npos) << text;
}

TEST_F(IdentityTest, KeyOfTheWrongSize) {
  set({{kOriginKey, B("https://shop.example")},
       {kBridgeIDKey, B("b1")},
       {kBridgeNameKey, B("n")},
       {kTokenKey, seal(B("t"))},
       {kKeyKey, seal(Bytes(32, 1))}});
  auto id = LoadIdentity(ctx_, settings_);
  ASSERT_FALSE(id.Ok());
  EXPECT_EQ(id.Err().Text(), "the stored pairing holds a key of the wrong size");
  EXPECT_EQ(base::As<UnreadablePairingError>(id.Err()), nullptr);
}

}  // namespace
}  // namespace quarnel::uplink
