#include "uplink/lan.h"

#include <gtest/gtest.h>

#include "uplink/uplink_testing.h"

namespace quarnel::uplink {
namespace {

using testing::B;
using testing::S;

// 32 bytes whose Base64 uses both characters that differ between the alphabets.
constexpr char kStd[] = "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=";
constexpr char kUrl[] = "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8=";

TEST(LANTest, SecretAlphabetsAndLength) {
  const std::pair<std::string, bool> cases[] = {
      {kStd, true},
      {std::string(kStd, 43), true},  // 43 characters without fill: still 32 bytes
      {kUrl, true},
      {std::string(kUrl, 43), true},
      {std::string(" \t") + kStd + "\n", true},  // trimmed before decoding
      {"+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+w==", false},  // 31 bytes
      {"+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+w", false},    // 31 bytes, no fill
      {"+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/-_8=", false},  // alphabets mixed
      {std::string(kStd, 42), false},  // cut inside a character group
      {"", false},
      {"not base64 at all, not at all, not at all!!", false},
  };
  for (const auto& [secret, usable] : cases) {
    EXPECT_EQ(usableSecret(secret), usable) << secret;
  }
}

TEST(LANTest, ReadingTheMember) {
  const std::string secret = std::string(" ") + kStd;
  LAN lan = readLAN(R"({"secret":" )" + std::string(kStd) +
                    R"(","origins":["https://a.example","https://b.example"],"grantSeconds":600})");
  EXPECT_EQ(lan.Problem, "");
  EXPECT_EQ(lan.Secret, secret);  // as sent, untrimmed
  EXPECT_EQ(lan.Origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_FALSE(lan.originsAbsent);
  EXPECT_EQ(lan.GrantSeconds, 600);

  lan = readLAN(R"({"secret":")" + std::string(kUrl) + R"(","origins":[]})");
  EXPECT_EQ(lan.Problem, "");
  EXPECT_TRUE(lan.Origins.empty());
  EXPECT_FALSE(lan.originsAbsent);  // an empty list counts as given

  lan = readLAN(R"({"secret":")" + std::string(kUrl) + R"(","origins":null})");
  EXPECT_TRUE(lan.originsAbsent);

  const std::pair<std::string, std::string> problems[] = {
      {R"("on")", "it is not what the bridge expects: lan is not an object"},
      {R"({"secret":5})", "it is not what the bridge expects: lan.secret is not text"},
      {R"({"secret":"x","origins":"https://a"})",
       "it is not what the bridge expects: lan.origins is not a list"},
      {R"({"secret":"x","grantSeconds":1.5})",
       "it is not what the bridge expects: lan.grantSeconds is not a whole number"},
      {R"({})", "it brings no secret of 32 bytes in base64"},
      {R"({"secret":null})", "it brings no secret of 32 bytes in base64"},
      {R"({"secret":"c2hvcnQ="})", "it brings no secret of 32 bytes in base64"},
  };
  for (const auto& [json, problem] : problems) {
    lan = readLAN(json);
    EXPECT_EQ(lan.Problem, problem) << json;
    EXPECT_EQ(lan.Secret, "") << json;
  }
}

class LANStoreTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  testing::TestStore db_;
  StoreSettings settings_{db_.Store()};
};

TEST_F(LANStoreTest, StoredAndReadBack) {
  auto empty = LoadLAN(ctx_, settings_);
  ASSERT_TRUE(empty.Ok()) << empty.Err().Text();
  EXPECT_EQ(*empty, LAN());

  LAN lan;
  lan.Secret = kStd;
  lan.Origins = {"https://console.example/<x>&"};
  lan.GrantSeconds = 900;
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
  EXPECT_TRUE(lan->Origins.empty());
  EXPECT_EQ(lan->GrantSeconds, 0);

  ASSERT_TRUE(settings_.SetSettings(ctx_, {{kLANOriginsKey, B(R"({"a":1})")}}).Ok());
  lan = LoadLAN(ctx_, settings_);
  ASSERT_FALSE(lan.Ok());
  EXPECT_EQ(lan.Err().Text(),
            "the stored console addresses cannot be read: lan.origins is not a list");

  ASSERT_TRUE(settings_.SetSettings(ctx_, {{kLANOriginsKey, B("[]")},
                                           {kLANSecretKey, B("sealed on another PC")}})
                  .Ok());
  lan = LoadLAN(ctx_, settings_);
  ASSERT_FALSE(lan.Ok());
  EXPECT_EQ(lan.Err().Text().rfind("the stored LAN secret cannot be opened on this machine: open: ",
                                   0),
            0u)
      << lan.Err().Text();
}

}  // namespace
}  // namespace quarnel::uplink
