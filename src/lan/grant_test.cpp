/*
 * Checks grants from the secret to the route: which secrets give a key, what readGrant refuses and
 * returns, and how Access::Granted answers on clear, TLS, loopback and sealed connections. Signed
 * and GrantOf make tokens from raw JSON text, so a case can carry claims of the wrong type. The
 * route tests set a secret through SetAccess before calling Check, because without a key a request
 * gets 503 or an earlier refusal. All times are measured against the fixed kNow.
 */
#include "lan/internal/grant.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/hmac.h"
#include "lan/api.h"
#include "lan/testing/api.h"
#include "support/log_lines.h"
#include "token/token.h"

namespace quarnel::lan {
namespace {

using namespace std::chrono_literals;

// The cast wraps at 256: byte 0 is 250 and byte 1 is 287 - 256 = 31. The first six bits of 250 are
// 62, which is '+' in standard Base64 and '-' in the URL-safe form, so the two forms of this key
// really differ.
const base::Bytes kKey = [] {
  base::Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 37 + 250);
  return k;
}();
// A quarter second past the full second, so an expiry equal to this second already lies slightly
// in the past.
const base::WallTime kNow = base::WallTime(1700000000s) + 250ms;

// A token signed with `key` whose claims are the JSON text `claims`.
std::string Signed(const std::string& claims, const base::Bytes& key = kKey) {
  // The signature covers the encoded header, the dot and the encoded claims, as in a JWT with
  // HS256. The claims are not checked here, so a list such as "[1]" can be signed too.
  const std::string signed_text =
      base::Base64Encode(R"({"alg":"HS256","typ":"JWT"})", base::Base64::kUrlRaw) + "." +
      base::Base64Encode(claims, base::Base64::kUrlRaw);
  return signed_text + "." +
         base::Base64Encode(crypto::HmacSha256(key, signed_text), base::Base64::kUrlRaw);
}

// A grant whose claims are an object of `members`.
std::string GrantOf(const std::string& members, const base::Bytes& key = kKey) {
  return Signed("{" + members + "}", key);
}

// Members without the outer braces, which GrantOf adds. The expiry is 600 seconds after the whole
// second of kNow.
const std::string kGood =
    R"("aud":"quarnel-lan","bid":"b-1","sub":"maria","channels":["shop","kitchen"],)"
    R"("exp":1700000600,"write":true)";

TEST(GrantKeysTest, TheFirstBase64FormThatDecodesDecides) {
  const std::string_view k(reinterpret_cast<const char*>(kKey.data()), kKey.size());
  const std::string std_fill = base::Base64Encode(k, base::Base64::kStd);
  // 32 bytes fill ten groups of three and leave two over, so they take eleven groups of four
  // characters, the last ending in one '='. This makes sure that the cases without fill differ
  // from those with it.
  ASSERT_EQ(std_fill.size(), 44u);
  // One byte below the 32 that kKey has, to test the lower limit on a secret that is valid Base64.
  const base::Bytes short_key(31, 1);
  const std::string_view s(reinterpret_cast<const char*>(short_key.data()), short_key.size());
  struct Case {
    std::string name;
    std::string secret;
    bool key;
  };
  // The last row has the length of a good secret but the wrong characters, so it is the decoding
  // that must fail and not a length check.
  const Case cases[] = {
      {"standard with fill", std_fill, true},
      {"standard with fill and blanks around", "\t " + std_fill + "\n", true},
      // The same trim as the server link's check that the secret is usable.
      {"standard with fill and Unicode white space around", "\u00a0" + std_fill + "\u3000", true},
      {"standard without fill", base::Base64Encode(k, base::Base64::kStdRaw), true},
      {"URL-safe with fill", base::Base64Encode(k, base::Base64::kUrl), true},
      {"URL-safe without fill", base::Base64Encode(k, base::Base64::kUrlRaw), true},
      {"31 bytes", base::Base64Encode(s, base::Base64::kStd), false},
      {"31 bytes, URL-safe", base::Base64Encode(s, base::Base64::kUrlRaw), false},
      {"empty", "  ", false},
      {"not Base64", std::string(44, '*'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<base::Bytes> keys = grantKeys(c.secret);
    if (c.key) {
      // Comparing the whole list also shows that a secret gives exactly one key, not one for each
      // form that might decode.
      EXPECT_EQ(keys, std::vector<base::Bytes>{kKey});
    } else {
      EXPECT_TRUE(keys.empty());
    }
  }
}

// Many rows have more than one fault, and the expected text shows which check comes first: with
// "bid":7 and the audience "x", the grant is unreadable before its audience counts.
TEST(ReadGrantTest, RefusalsComeInTheirOrder) {
  struct Case {
    std::string name;
    std::string grant;
    // The id that the bridge itself has, not the bid inside the grant.
    std::string bridge_id;
    std::string error;
  };
  const std::string channels = R"("channels":["shop"])";
  // Has the right audience and bridge but no expiry, so a row that adds nothing but channels must
  // be refused as ended.
  const std::string head = R"("aud":"quarnel-lan","bid":"b-1",)";
  const Case cases[] = {
      {"another key", GrantOf(kGood, base::Bytes(32, 1)), "b-1",
       "the LAN grant is not one the server made for this bridge"},
      {"not a token", "x.y", "b-1", "the LAN grant is not one the server made for this bridge"},
      {"bid a number", GrantOf(R"("aud":"x","bid":7)"), "b-1", "the LAN grant cannot be read"},
      {"exp a text", GrantOf(R"("aud":"x","exp":"soon")"), "b-1", "the LAN grant cannot be read"},
      {"claims a list", Signed("[1]"), "b-1", "the LAN grant cannot be read"},
      {"no audience", GrantOf(R"("bid":"b-1")"), "b-1", "the token is not a LAN grant"},
      {"the hub's audience", GrantOf(R"("aud":"quarnel-hub","bid":"b-1")"), "b-1",
       "the token is not a LAN grant"},
      {"an audience list without ours", GrantOf(R"("aud":["a",7],"bid":"b-1")"), "b-1",
       "the token is not a LAN grant"},
      {"another bridge", GrantOf(kGood), "b-2", "the LAN grant is for another bridge"},
      {"no bridge id here", GrantOf(R"("aud":"quarnel-lan","bid":"")"), "",
       "the LAN grant is for another bridge"},
      {"no bid", GrantOf(R"("aud":"quarnel-lan","exp":1700000600)"), "b-1",
       "the LAN grant is for another bridge"},
      {"no exp", GrantOf(head + channels), "b-1",
       "the LAN grant has ended; the server gives a new one"},
      {"exp 60 s before", GrantOf(head + R"("exp":1699999940,)" + channels), "b-1",
       "the LAN grant has ended; the server gives a new one"},
      {"exp null", GrantOf(head + R"("exp":null,)" + channels), "b-1",
       "the LAN grant has ended; the server gives a new one"},
      {"no channels", GrantOf(head + R"("exp":1700000600)"), "b-1",
       "the LAN grant names no channels"},
      {"channels empty", GrantOf(head + R"("exp":1700000600,"channels":[])"), "b-1",
       "the LAN grant names no channels"},
      {"channels a text", GrantOf(head + R"("exp":1700000600,"channels":"shop")"), "b-1",
       "the LAN grant names no channels"},
      {"17 channels",
       GrantOf(head + R"("exp":1700000600,"channels":[)" +
               [] {
                 // Writes "c0" to "c16", with a comma before each but the first: 17 names, one
                 // more than allowed.
                 std::string list;
                 for (int i = 0; i < 17; ++i)
                   list += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
                 return list;
               }() +
               "]"),
       "b-1", "the LAN grant names no channels"},
      {"an empty channel", GrantOf(head + R"("exp":1700000600,"channels":["a",""])"), "b-1",
       "the LAN grant names a channel that is not one"},
      {"a channel of 65 bytes",
       GrantOf(head + R"("exp":1700000600,"channels":[")" + std::string(65, 'c') + "\"]"), "b-1",
       "the LAN grant names a channel that is not one"},
      {"a channel that is a number", GrantOf(head + R"("exp":1700000600,"channels":[1])"), "b-1",
       "the LAN grant names a channel that is not one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<GrantClaims> grant = readGrant(c.grant, {kKey}, c.bridge_id, kNow);
    ASSERT_FALSE(grant.Ok());
    EXPECT_EQ(grant.Err().Text(), c.error);
    // The special error must go with the expiry refusals and no others, since Granted picks its
    // error code by it.
    EXPECT_EQ(base::Is(grant.Err(), ErrGrantEnded), c.error.starts_with("the LAN grant has ended"));
  }
}

TEST(ReadGrantTest, WhatAGoodGrantGives) {
  std::string sixteen;
  // Sixteen names of 64 bytes each, from a row of 'a' to a row of 'p', so both limits are met
  // exactly in one grant.
  for (int i = 0; i < 16; ++i) sixteen += (i ? ",\"" : "\"") + std::string(64, 'a' + i) + "\"";
  struct Case {
    std::string name;
    std::string claims;
    GrantClaims want;
  };
  // The audience is a list with ours in second place, so these rows also show that the whole list
  // is searched.
  const std::string base = R"("aud":["other","quarnel-lan"],"bid":"b-1",)";
  // The expiry rows mark the tolerated delay: 1699999941 is 59 seconds before the second of kNow
  // and passes, while the refusal test has 1699999940, at 60 seconds, as ended. The fraction .9 is
  // dropped, so that row also counts as 59.
  const Case cases[] = {
      {"the whole grant", kGood, {"maria", {"shop", "kitchen"}, true}},
      {"exp this second", base + R"("exp":1700000000,"channels":["a"])", {"", {"a"}, false}},
      {"exp 59 s before", base + R"("exp":1699999941,"channels":["a"])", {"", {"a"}, false}},
      {"exp with a fraction", base + R"("exp":1699999941.9,"channels":["a"])", {"", {"a"}, false}},
      {"16 channels of 64 bytes",
       base + R"("exp":1700000600,"channels":[)" + sixteen + "]",
       {"", {}, false}},
      {"write as a text",
       base + R"("exp":1700000600,"channels":["a"],"write":"true")",
       {"", {"a"}, false}},
      {"sub not a text",
       base + R"("exp":1700000600,"channels":["a"],"sub":5,"x":{})",
       {"", {"a"}, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<GrantClaims> grant = readGrant(GrantOf(c.claims), {kKey}, "b-1", kNow);
    ASSERT_TRUE(grant.Ok()) << grant.Err().Text();
    EXPECT_EQ(grant->staff, c.want.staff);
    // An empty list in a row means that the channels are not compared. That is free to use as a
    // mark, because readGrant does not succeed with an empty list.
    if (!c.want.channels.empty()) {
      EXPECT_EQ(grant->channels, c.want.channels);
    }
    EXPECT_EQ(grant->write, c.want.write);
  }
}

// The grant check of a route, on connections of each kind.
class GrantedTest : public ::testing::Test {
 protected:
  // The bridge id matches the bid in kGood and the clock stands still at kNow, so a grant's result
  // depends on its claims alone.
  void SetUp() override {
    Config config;
    config.bridge_id = "b-1";
    config.now = [] { return kNow; };
    config.log = quarnel::testing::LoggerTo(lines_);
    api_ = API::New(std::move(config));
  }

  struct Outcome {
    std::optional<GrantClaims> grant;
    http::Response refusal;
  };
  // No value sends no header, while an empty text sends a header without content. The two must
  // stay apart, because in the clear the first is a missing grant and the second is refused as one
  // sent openly.
  Outcome Check(http::Connection& conn, std::optional<std::string> authorization) {
    http::Headers h{{"Host", "x"}};
    if (authorization) h.Add("Authorization", *authorization);
    test::NoBody body;
    http::Request req("POST", "/lan/v1/x", 11, h, base::Context::Background(), conn, body);
    Outcome out;
    out.grant = ApiTesting::Granted(*api_, req, out.refusal);
    return out;
  }

  // Declared before api_, so it is made first and destroyed last; the logger given to the API
  // writes to it.
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  std::unique_ptr<API> api_;
};

// Encodes a key as standard Base64 with fill, one of the forms that the key test accepts. The
// length is not checked, so a test can also make a secret that is too short.
std::string SecretOf(const base::Bytes& key) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                            base::Base64::kStd);
}

TEST_F(GrantedTest, RefusalsInTheirOrder) {
  test::PlainConnection clear(test::ArrivedAt("192.168.1.20:47611"));
  test::PlainConnection tls(test::ArrivedAt("192.168.1.20:47612", true));
  test::PlainConnection loopback(test::ArrivedAt("127.0.0.1:47611"));
  // Arrives at the same address as the clear connection and without TLS, so the seal is the one
  // thing that lets a grant through here.
  test::MadeUpConnection sealed(test::ArrivedAt("192.168.1.20:47611"));
  const std::string bearer = "Bearer " + GrantOf(kGood);
  struct Case {
    std::string name;
    http::Connection& conn;
    std::optional<std::string> authorization;
    bool ready;
    int status;
    std::string error;
    // Expected for missing, bad and ended grants, but not for one sent in the clear or for a
    // bridge that is not ready, where sending another grant the same way would not help.
    bool www_authenticate;
  };
  const Case cases[] = {
      // A grant in the clear is refused before anything else, also while not ready.
      {"in the clear, not ready", clear, bearer, false, 401, "grant_in_the_clear", false},
      {"in the clear, empty", clear, "", true, 401, "grant_in_the_clear", false},
      {"in the clear", clear, bearer, true, 401, "grant_in_the_clear", false},
      {"no header in the clear, not ready", clear, std::nullopt, false, 503, "lan_not_ready",
       false},
      {"over TLS, not ready", tls, bearer, false, 503, "lan_not_ready", false},
      {"on loopback, not ready", loopback, bearer, false, 503, "lan_not_ready", false},
      {"sealed, not ready", sealed, bearer, false, 503, "lan_not_ready", false},
      {"no header", clear, std::nullopt, true, 401, "missing_grant", true},
      {"the scheme alone", tls, "Bearer", true, 401, "missing_grant", true},
      {"the scheme and blanks", tls, "Bearer    ", true, 401, "missing_grant", true},
      {"another scheme", tls, "Basic " + GrantOf(kGood), true, 401, "missing_grant", true},
      {"no blank after the scheme", tls, "Bearer\t" + GrantOf(kGood), true, 401, "missing_grant",
       true},
      {"a broken grant", tls, "Bearer abc", true, 401, "invalid_grant", true},
      {"an ended grant", tls,
       "Bearer " + GrantOf(R"("aud":"quarnel-lan","bid":"b-1","exp":1699999940)"), true, 401,
       "grant_expired", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, so a row does not depend on the key left by the one before. Ready is
    // then checked first, to show that the row tests the state it names.
    api_->SetAccess(c.ready ? SecretOf(kKey) : "", {});
    EXPECT_EQ(api_->Ready(), c.ready);
    const Outcome out = Check(c.conn, c.authorization);
    EXPECT_FALSE(out.grant.has_value());
    EXPECT_EQ(out.refusal.status, c.status);
    EXPECT_THAT(out.refusal.body, ::testing::HasSubstr("\"error\":\"" + c.error + "\""));
    EXPECT_EQ(out.refusal.headers.Get("WWW-Authenticate"), c.www_authenticate ? "Bearer" : "");
  }
  // The last row already left the bridge ready, but setting the key again keeps these full-body
  // checks independent of the table's order.
  api_->SetAccess(SecretOf(kKey), {});
  EXPECT_EQ(Check(tls, "Bearer abc").refusal.body,
            R"({"error":"invalid_grant","message":"the LAN grant is not one the server made for )"
            R"(this bridge"})"
            "\n");
  EXPECT_EQ(Check(clear, bearer).refusal.body,
            R"({"error":"grant_in_the_clear","message":"a LAN grant is not taken over plain )"
            R"(HTTP from the shop's network; send it through the seal (POST /lan/v1/seal) or )"
            R"(over HTTPS"})"
            "\n");
  // The sealed connection had a good grant but met a bridge without keys. A refusal must leave the
  // session unproven even then.
  EXPECT_FALSE(sealed.proven);
}

// The three connections are those where a grant may travel: TLS, IPv6 loopback and the seal. On
// the last one, success must also mark the session as proven.
TEST_F(GrantedTest, AGoodGrantPassesWhereItMayTravelAndProvesItsSession) {
  api_->SetAccess(SecretOf(kKey), {});
  test::PlainConnection tls(test::ArrivedAt("192.168.1.20:47612", true));
  test::PlainConnection loopback(test::ArrivedAt("[::1]:47611"));
  test::MadeUpConnection sealed(test::ArrivedAt("192.168.1.20:47611"));
  for (http::Connection* conn : std::vector<http::Connection*>{&tls, &loopback, &sealed}) {
    // The scheme matches in upper or lower case, and more than one blank may follow it. The two
    // blanks added after the grant must be trimmed, or the signature would not match.
    for (const std::string scheme : {"Bearer ", "bearer    ", "BEARER "}) {
      const Outcome out = Check(*conn, scheme + GrantOf(kGood) + "  ");
      ASSERT_TRUE(out.grant.has_value()) << out.refusal.body;
      EXPECT_EQ(out.grant->staff, "maria");
      EXPECT_EQ(out.grant->channels, (std::vector<std::string>{"shop", "kitchen"}));
      EXPECT_TRUE(out.grant->write);
    }
  }
  EXPECT_TRUE(sealed.proven);
}

TEST_F(GrantedTest, ASecretWithoutAKeyIsLoggedAndLeavesTheBridgeNotReady) {
  // A good key comes first, to show that a later unusable secret takes it away instead of leaving
  // the old key in use.
  api_->SetAccess(SecretOf(kKey), {});
  ASSERT_TRUE(api_->Ready());
  api_->SetAccess(SecretOf(base::Bytes(31, 3)), {});
  EXPECT_FALSE(api_->Ready());
  EXPECT_EQ(lines_->Count({"level=ERROR",
                           "the server's LAN secret is too short to be used; pages cannot use "
                           "this bridge until it is replaced"}),
            1);
  // A blank secret counts as none given, not as a bad one, so the count of error lines must stay
  // at one.
  api_->SetAccess(" ", {});
  EXPECT_EQ(lines_->Count("level=ERROR"), 1);
}

}  // namespace
}  // namespace quarnel::lan
