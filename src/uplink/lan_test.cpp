/*
 * Checks that settings written by lanSettings and stored come back through LoadLAN unchanged, and
 * how LoadLAN treats values that lanSettings would not write. The first test goes the whole way
 * round through a test store and also looks at the stored bytes. The second puts raw values
 * straight into the store, one bad value after another, and checks which are tolerated and which
 * fail the load with which message.
 */
#include "uplink/lan.h"

#include <gtest/gtest.h>

#include "uplink/testing/uplink.h"

namespace quarnel::uplink {
namespace {

using testing::B;
using testing::S;

// 32 bytes whose Base64 uses both characters that differ between the alphabets.
constexpr char kStd[] = "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=";

class LANStoreTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  testing::TestStore db_;
  // Refers into db_, so it must stay declared after it.
  store::Settings& settings_ = db_.Store().Settings();
};

TEST_F(LANStoreTest, StoredAndReadBack) {
  // Nothing has been stored yet: absent keys give a default LAN, not an error.
  auto empty = LoadLAN(ctx_, settings_);
  ASSERT_TRUE(empty.Ok()) << empty.Err().Text();
  EXPECT_EQ(*empty, LAN());

  LAN lan;
  lan.secret = kStd;
  // The characters <, > and & are escaped in the stored JSON, so the round trip also shows that
  // parsing restores them.
  lan.origins = {"https://console.example/<x>&"};
  lan.grant_seconds = 900;
  auto values = lanSettings(lan);
  ASSERT_TRUE(values.Ok()) << values.Err().Text();
  EXPECT_EQ(S(values->at(kLANOriginsKey)), R"(["https://console.example/\u003cx\u003e\u0026"])");
  EXPECT_EQ(S(values->at(kLANGrantSecondsKey)), "900");
  // The secret is stored sealed, never as it came.
  EXPECT_EQ(S(values->at(kLANSecretKey)).find(kStd), std::string::npos);
  ASSERT_TRUE(settings_.SetSettings(ctx_, *values).Ok());

  auto back = LoadLAN(ctx_, settings_);
  ASSERT_TRUE(back.Ok()) << back.Err().Text();
  EXPECT_EQ(*back, lan);

  // What pairing writes: an empty secret stays empty, origins "[]".
  values = lanSettings(LAN());
  ASSERT_TRUE(values.Ok());
  EXPECT_TRUE(values->at(kLANSecretKey).empty());
  EXPECT_EQ(S(values->at(kLANOriginsKey)), "[]");
  EXPECT_EQ(S(values->at(kLANGrantSecondsKey)), "0");
}

TEST_F(LANStoreTest, ReadBackRules) {
  // An empty origins value is no origins; grant seconds that are no number read as 0.
  ASSERT_TRUE(
      settings_.SetSettings(ctx_, {{kLANOriginsKey, B("")}, {kLANGrantSecondsKey, B("soon")}})
          .Ok());
  auto lan = LoadLAN(ctx_, settings_);
  ASSERT_TRUE(lan.Ok()) << lan.Err().Text();
  EXPECT_TRUE(lan->origins.empty());
  EXPECT_EQ(lan->grant_seconds, 0);

  // Valid JSON of the wrong shape: it passes the parser and is refused by the list check, whose
  // message names the key.
  ASSERT_TRUE(settings_.SetSettings(ctx_, {{kLANOriginsKey, B(R"({"a":1})")}}).Ok());
  lan = LoadLAN(ctx_, settings_);
  ASSERT_FALSE(lan.Ok());
  EXPECT_EQ(lan.Err().Text(),
            "the stored console addresses cannot be read: lan.origins is not a list");

  // The origins are made readable again, so that only the secret can fail this load.
  ASSERT_TRUE(settings_
                  .SetSettings(
                      ctx_, {{kLANOriginsKey, B("[]")}, {kLANSecretKey, B("sealed on another PC")}})
                  .Ok());
  lan = LoadLAN(ctx_, settings_);
  ASSERT_FALSE(lan.Ok());
  // rfind with position 0 matches only at the start, so this compares the prefix and leaves the
  // wording of the cause after "open: " free.
  EXPECT_EQ(
      lan.Err().Text().rfind("the stored LAN secret cannot be opened on this machine: open: ", 0),
      0u)
      << lan.Err().Text();
}

}  // namespace
}  // namespace quarnel::uplink
