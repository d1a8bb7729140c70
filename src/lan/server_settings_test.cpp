#include "lan/server_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "lan/internal/lan_member.h"
#include "lan/internal/lan_secret.h"
#include "support/log_lines.h"
#include "uplink/testing/uplink.h"

namespace quarnel::lan {
namespace {

using uplink::LAN;

// 32 bytes whose Base64 uses both characters that differ between the alphabets.
constexpr char kStd[] = "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=";
constexpr char kUrl[] = "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8=";

TEST(LANSecretTest, AlphabetsAndLength) {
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
    EXPECT_EQ(LANKey(secret).has_value(), usable) << secret;
  }
}

TEST(LANMemberTest, ReadingTheMember) {
  const std::string secret = std::string(" ") + kStd;
  LANMember lan = readLAN(R"({"secret":" )" + std::string(kStd) +
                          R"(","origins":["https://a.example","https://b.example"],)"
                          R"("grantSeconds":600})");
  EXPECT_EQ(lan.problem, "");
  EXPECT_EQ(lan.settings.secret, secret);  // as sent, untrimmed
  EXPECT_EQ(lan.settings.origins,
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_FALSE(lan.origins_absent);
  EXPECT_EQ(lan.settings.grant_seconds, 600);

  lan = readLAN(R"({"secret":")" + std::string(kUrl) + R"(","origins":[]})");
  EXPECT_EQ(lan.problem, "");
  EXPECT_TRUE(lan.settings.origins.empty());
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
      {R"({"secret":"short"})", "it brings no secret of 32 bytes in base64"},
  };
  for (const auto& [json, problem] : problems) {
    lan = readLAN(json);
    EXPECT_EQ(lan.problem, problem) << json;
    EXPECT_EQ(lan.settings.secret, "") << json;
  }
}

class ServerSettingsTest : public ::testing::Test {
 protected:
  // One sync's member as received: none when the answer had none.
  void take(const std::optional<std::string>& json) { keeper_.Synced(ctx_, json.value_or("")); }
  static std::string lan(const std::string& secret, const std::string& rest = "") {
    return R"({"secret":")" + secret + "\"" + rest + "}";
  }
  int logged(std::string_view msg) const {
    const std::vector<std::string> all = lines();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
      return line.find(msg) != std::string::npos;
    }));
  }
  // The lines logged since the last `forgetLines`.
  std::vector<std::string> lines() const {
    std::vector<std::string> all = sink_->With("");
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(forgotten_));
    return all;
  }
  // Forgets the lines logged so far.
  void forgetLines() { forgotten_ = sink_->With("").size(); }
  const LAN& held() const { return keeper_.Held(); }

  base::Context ctx_ = base::Context::Background();
  uplink::testing::TestStore db_;
  uplink::testing::CountingSettings settings_{db_.Store()};
  std::shared_ptr<quarnel::testing::LogLines> sink_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::size_t forgotten_ = 0;
  std::vector<LAN> told_;
  ServerSettings keeper_{LAN(),
                         {.settings = &settings_,
                          .on_change = [this](const LAN& lan) { told_.push_back(lan); },
                          .log = quarnel::testing::LoggerTo(sink_)}};
};

TEST_F(ServerSettingsTest, ChangesAreStoredLoggedAndHandedOnOnce) {
  take(lan(kStd, R"(,"origins":["https://a.example"],"grantSeconds":60)"));
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(held().secret, kStd);
  EXPECT_EQ(held().origins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(settings_.writes, 1);
  EXPECT_NE(lines().back().find("msg=\"the server's settings for the shop's pages were "
                                "taken\" consoleAddresses=1 secretReplaced=false"),
            std::string::npos)
      << lines().back();
  auto stored = uplink::LoadLAN(ctx_, settings_);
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
  EXPECT_TRUE(held().origins.empty());
  EXPECT_EQ(held().secret, kUrl);
  EXPECT_NE(lines().back().find("consoleAddresses=0 secretReplaced=true"), std::string::npos);
}

TEST_F(ServerSettingsTest, ProblemsAndAbsenceAreLoggedOnceUntilTheyChange) {
  // Without a secret held, an answer without the member is not worth a line.
  take(std::nullopt);
  EXPECT_TRUE(lines().empty());

  take(lan(kStd));
  forgetLines();
  // A member that is JSON null says as little as none at all.
  for (const std::optional<std::string>& absent : {std::optional<std::string>(), {"null"}, {}}) {
    take(absent);
  }
  EXPECT_EQ(logged("the server's answer has no settings for the shop's pages; the ones this "
                   "bridge has stay"),
            1);
  for (int i = 0; i < 2; ++i) take(lan("short"));
  take(R"("on")");
  EXPECT_EQ(logged("cannot be read; the ones this bridge has stay\" "
                   "problem=\"it brings no secret of 32 bytes in base64\""),
            1);
  EXPECT_EQ(logged("problem=\"it is not what the bridge expects: lan is not an object\""), 1);
  EXPECT_EQ(held().secret, kStd);
  EXPECT_EQ(told_.size(), 1u);

  // A usable member clears what was said: the same problem later is logged again.
  take(lan(kStd));
  take(lan("short"));
  EXPECT_EQ(logged("problem=\"it brings no secret of 32 bytes in base64\""), 2);
}

TEST_F(ServerSettingsTest, AStoringFailureIsLoggedOnceAndTriedAgain) {
  settings_.write_error = base::Error("disk full");
  take(lan(kStd));
  take(lan(kStd));
  EXPECT_EQ(settings_.writes, 2);  // the held settings stayed the old ones, so it tries again
  EXPECT_EQ(told_.size(), 2u);     // and the pages use the new ones meanwhile
  EXPECT_EQ(held().secret, "");
  EXPECT_EQ(logged("could not be stored; they are used until the bridge restarts\" "
                   "error=\"disk full\""),
            1);

  settings_.write_error.reset();
  take(lan(kStd));
  EXPECT_EQ(held().secret, kStd);
  EXPECT_EQ(logged("were taken"), 1);
  settings_.write_error = base::Error("disk full");
  take(lan(kUrl));
  EXPECT_EQ(logged("could not be stored"), 2);  // a failure after a success is logged again
}

}  // namespace
}  // namespace quarnel::lan
