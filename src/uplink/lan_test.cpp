#include "uplink/lan.h"

#include <gtest/gtest.h>

#include "support/log_lines.h"
#include "uplink/testing/uplink.h"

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
      {std::string(" \t") + kStd + "\n", true},                 // trimmed before decoding
      {"\u00a0" + std::string(kStd) + "\u3000", true},          // of Unicode white space too
      {"+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+w==", false},  // 31 bytes
      {"+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+w", false},    // 31 bytes, no fill
      {"+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/-_8=", false},  // alphabets mixed
      {std::string(kStd, 42), false},                           // cut inside a character group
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
  EXPECT_EQ(lan.problem, "");
  EXPECT_EQ(lan.secret, secret);  // as sent, untrimmed
  EXPECT_EQ(lan.origins, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_FALSE(lan.origins_absent);
  EXPECT_EQ(lan.grant_seconds, 600);

  lan = readLAN(R"({"secret":")" + std::string(kUrl) + R"(","origins":[]})");
  EXPECT_EQ(lan.problem, "");
  EXPECT_TRUE(lan.origins.empty());
  EXPECT_FALSE(lan.origins_absent);  // an empty list counts as given

  lan = readLAN(R"({"secret":")" + std::string(kUrl) + R"(","origins":null})");
  EXPECT_TRUE(lan.origins_absent);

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
    EXPECT_EQ(lan.problem, problem) << json;
    EXPECT_EQ(lan.secret, "") << json;
  }
}

class LANStoreTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  testing::TestStore db_;
  StoreRoles settings_{db_.Store()};
};

TEST_F(LANStoreTest, StoredAndReadBack) {
  auto empty = LoadLAN(ctx_, settings_);
  ASSERT_TRUE(empty.Ok()) << empty.Err().Text();
  EXPECT_EQ(*empty, LAN());

  LAN lan;
  lan.secret = kStd;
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

  ASSERT_TRUE(settings_.SetSettings(ctx_, {{kLANOriginsKey, B(R"({"a":1})")}}).Ok());
  lan = LoadLAN(ctx_, settings_);
  ASSERT_FALSE(lan.Ok());
  EXPECT_EQ(lan.Err().Text(),
            "the stored console addresses cannot be read: lan.origins is not a list");

  ASSERT_TRUE(settings_
                  .SetSettings(
                      ctx_, {{kLANOriginsKey, B("[]")}, {kLANSecretKey, B("sealed on another PC")}})
                  .Ok());
  lan = LoadLAN(ctx_, settings_);
  ASSERT_FALSE(lan.Ok());
  EXPECT_EQ(
      lan.Err().Text().rfind("the stored LAN secret cannot be opened on this machine: open: ", 0),
      0u)
      << lan.Err().Text();
}

}  // namespace
}  // namespace quarnel::uplink

namespace quarnel::uplink {
namespace {

class TakeLANTest : public ::testing::Test {
 protected:
  // One sync's member.
  void take(const std::optional<std::string>& json) {
    std::optional<LAN> member;
    if (json) member = readLAN(*json);
    takeLAN(
        ctx_, member, held_, silence_, &settings_, [this](const LAN& lan) { told_.push_back(lan); },
        log_);
  }
  static std::string lan(const std::string& secret, const std::string& rest = "") {
    return R"({"secret":")" + secret + "\"" + rest + "}";
  }
  int logged(std::string_view msg) const { return sink_->Count(msg); }
  // The lines logged so far.
  std::vector<std::string> lines() const { return sink_->With(""); }
  // Forgets the lines logged so far.
  void forgetLines() {
    sink_ = std::make_shared<quarnel::testing::LogLines>();
    log_ = quarnel::testing::LoggerTo(sink_);
  }

  base::Context ctx_ = base::Context::Background();
  testing::TestStore db_;
  testing::CountingSettings settings_{db_.Store()};
  std::shared_ptr<quarnel::testing::LogLines> sink_ =
      std::make_shared<quarnel::testing::LogLines>();
  base::Logger log_ = quarnel::testing::LoggerTo(sink_);
  LAN held_;
  LANSilence silence_;
  std::vector<LAN> told_;
};

TEST_F(TakeLANTest, ChangesAreStoredLoggedAndHandedOnOnce) {
  take(lan(kStd, R"(,"origins":["https://a.example"],"grantSeconds":60)"));
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(held_.secret, kStd);
  EXPECT_EQ(held_.origins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(settings_.writes, 1);
  EXPECT_NE(lines().back().find("msg=\"the server's settings for the shop's pages were "
                                "taken\" consoleAddresses=1 secretReplaced=false"),
            std::string::npos)
      << lines().back();
  auto stored = LoadLAN(ctx_, settings_);
  ASSERT_TRUE(stored.Ok());
  EXPECT_EQ(stored->secret, kStd);

  // The same settings again: nothing stored, logged or told. Absent origins keep the held ones.
  take(lan(kStd, R"(,"origins":["https://a.example"],"grantSeconds":60)"));
  take(lan(kStd, R"(,"grantSeconds":60)"));
  EXPECT_EQ(settings_.writes, 1);
  EXPECT_EQ(told_.size(), 1u);
  EXPECT_EQ(lines().size(), 1u);

  // Only the grant seconds changed: a store, a line and a call.
  take(lan(kStd, R"(,"grantSeconds":61)"));
  EXPECT_EQ(settings_.writes, 2);
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(told_.back().origins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(logged("were taken"), 2);

  // An empty list replaces the held origins with none; a new secret is a replaced one.
  take(lan(kUrl, R"(,"origins":[],"grantSeconds":61)"));
  EXPECT_TRUE(held_.origins.empty());
  EXPECT_EQ(held_.secret, kUrl);
  EXPECT_NE(lines().back().find("consoleAddresses=0 secretReplaced=true"), std::string::npos);
}

TEST_F(TakeLANTest, ProblemsAndAbsenceAreLoggedOnceUntilTheyChange) {
  // Without a secret held, an answer without the member is not worth a line.
  take(std::nullopt);
  EXPECT_TRUE(lines().empty());

  take(lan(kStd));
  forgetLines();
  for (int i = 0; i < 3; ++i) take(std::nullopt);
  EXPECT_EQ(logged("the server's answer has no settings for the shop's pages; the ones this "
                   "bridge has stay"),
            1);
  for (int i = 0; i < 2; ++i) take(lan("short"));
  take(R"("on")");
  EXPECT_EQ(logged("cannot be read; the ones this bridge has stay\" "
                   "problem=\"it brings no secret of 32 bytes in base64\""),
            1);
  EXPECT_EQ(logged("problem=\"it is not what the bridge expects: lan is not an object\""), 1);
  EXPECT_EQ(held_.secret, kStd);
  EXPECT_EQ(told_.size(), 1u);

  // A usable member clears what was said: the same problem later is logged again.
  take(lan(kStd));
  take(lan("short"));
  EXPECT_EQ(logged("problem=\"it brings no secret of 32 bytes in base64\""), 2);
}

TEST_F(TakeLANTest, AStoringFailureIsLoggedOnceAndTriedAgain) {
  settings_.write_error = base::Error("disk full");
  take(lan(kStd));
  take(lan(kStd));
  EXPECT_EQ(settings_.writes, 2);  // the held settings stayed the old ones, so it tries again
  EXPECT_EQ(told_.size(), 2u);     // and the pages use the new ones meanwhile
  EXPECT_EQ(held_.secret, "");
  EXPECT_EQ(logged("could not be stored; they are used until the bridge restarts\" "
                   "error=\"disk full\""),
            1);

  settings_.write_error.reset();
  take(lan(kStd));
  EXPECT_EQ(held_.secret, kStd);
  EXPECT_EQ(logged("were taken"), 1);
  settings_.write_error = base::Error("disk full");
  take(lan(kUrl));
  EXPECT_EQ(logged("could not be stored"), 2);  // a failure after a success is logged again
}

}  // namespace
}  // namespace quarnel::uplink
