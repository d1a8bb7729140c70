/*
 * Checks how LoadIdentity turns stored settings into an identity, an empty answer or an error.
 * Settings are written to a test store, with the token and the key sealed first, and then read
 * back through the same interface. The tests cover a store without an origin, a complete pairing,
 * and a table of pairings that have an origin but cannot be used.
 */
#include "uplink/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "secret/secret.h"
#include "uplink/testing/uplink.h"

namespace quarnel::uplink {
namespace {

using testing::B;

class IdentityTest : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because ASSERT_TRUE compiles only in a function that returns void.
  Bytes seal(const Bytes& plain) {
    auto sealed = secret::Seal(plain);
    EXPECT_TRUE(sealed.Ok());
    return *sealed;
  }
  void set(const SettingsMap& values) { ASSERT_TRUE(settings_.SetSettings(ctx_, values).Ok()); }

  base::Context ctx_ = base::Context::Background();
  testing::TestStore db_;
  // Refers into db_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  store::Settings& settings_ = db_.Store().Settings();
};

TEST_F(IdentityTest, NotPaired) {
  auto id = LoadIdentity(ctx_, settings_);
  ASSERT_TRUE(id.Ok()) << id.Err().Text();
  EXPECT_FALSE(id->has_value());
}

TEST_F(IdentityTest, ReadsAndOpensThePairing) {
  // 64 bytes is the one length that LoadIdentity accepts once the key is opened.
  const Bytes key(64, 7);
  set({{kOriginKey, B("https://shop.example")},
       {kBridgeIDKey, B("b1")},
       {kBridgeNameKey, B("Front desk")},
       {kTokenKey, seal(B("device-secret"))},
       {kKeyKey, seal(key)}});
  auto id = LoadIdentity(ctx_, settings_);
  ASSERT_TRUE(id.Ok()) << id.Err().Text();
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ((*id)->origin, "https://shop.example");
  EXPECT_EQ((*id)->bridge_id, "b1");
  EXPECT_EQ((*id)->name, "Front desk");
  EXPECT_EQ((*id)->device_token, "device-secret");
  EXPECT_EQ((*id)->private_key, key);
}

TEST_F(IdentityTest, APairingThatCannotBeUsed) {
  using ::testing::AllOf;
  using ::testing::HasSubstr;
  using ::testing::StartsWith;
  constexpr char kUnreadable[] =
      "the stored pairing is incomplete or cannot be opened on this machine: ";
  struct Case {
    std::string name;
    SettingsMap stored;  // besides the origin
    ::testing::Matcher<std::string> text;
    bool unreadable;  // the error carries `UnreadablePairingError`, its cause
  };
  // An empty value still counts as set: the empty name below gives no error, and the empty key
  // fails in opening, not as "not set". The 32-byte key opens, so it passes the collected errors
  // and fails only the later size check, whose error has no payload.
  const Case cases[] = {
      {"every missing part on its line, by name",
       {},
       std::string(kUnreadable) +
           "bridge.id: not set\nbridge.name: not set\nbridge.token: not set\nbridge.key: not set",
       true},
      {"the one part missing",
       {{kBridgeIDKey, B("b1")}, {kBridgeNameKey, B("n")}, {kTokenKey, seal(B("t"))}},
       std::string(kUnreadable) + "bridge.key: not set",
       true},
      // The token's and the key's errors, one per line, in that order.
      {"secrets that do not open here",
       {{kBridgeIDKey, B("b1")},
        {kBridgeNameKey, B("")},
        {kTokenKey, B("sealed on another PC, long enough to look like a box")},
        {kKeyKey, B("")}},
       AllOf(StartsWith(std::string(kUnreadable) + "bridge.token: open: "),
             HasSubstr("\nbridge.key: open: ")),
       true},
      {"a key of the wrong size",
       {{kBridgeIDKey, B("b1")},
        {kBridgeNameKey, B("n")},
        {kTokenKey, seal(B("t"))},
        {kKeyKey, seal(Bytes(32, 1))}},
       std::string("the stored pairing holds a key of the wrong size"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that no setting of an earlier case can fill in for a missing
    // one.
    testing::TestStore db;
    store::Settings& settings = db.Store().Settings();
    SettingsMap stored = c.stored;
    // Without an origin LoadIdentity would report "not paired" as a success and never reach the
    // other settings.
    stored[kOriginKey] = B("https://shop.example");
    ASSERT_TRUE(settings.SetSettings(ctx_, stored).Ok());
    auto id = LoadIdentity(ctx_, settings);
    ASSERT_FALSE(id.Ok());
    EXPECT_THAT(id.Err().Text(), c.text);
    const auto* unreadable = base::As<UnreadablePairingError>(id.Err());
    ASSERT_EQ(unreadable != nullptr, c.unreadable);
    if (unreadable != nullptr) {
      EXPECT_EQ(id.Err().Text(), kUnreadable + unreadable->err.Text());
      EXPECT_TRUE(id.Err().Cause()->SameAs(unreadable->err));
    }
  }
}

}  // namespace
}  // namespace quarnel::uplink
