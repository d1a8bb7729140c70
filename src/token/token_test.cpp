/*
 * Checks signing, verifying and expiry against tokens put together by hand. Build signs any head
 * and claims texts, malformed ones included, so a case can break one part while the signature
 * still holds, and OfLength pads such a token to an exact size. The tests cover which key lists
 * are accepted, which error wins when a token is refused, the length limit and the edge of the
 * leeway.
 */
#include "token/token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "crypto/hmac.h"

namespace quarnel::token {
namespace {

using namespace std::chrono_literals;

// Parentheses give 32 bytes of value 7; braces would give the two bytes 32 and 7.
const Bytes kKey(32, 7);
const Bytes kOtherKey(32, 9);

std::string b64(std::string_view text) { return base::Base64Encode(text, base::Base64::kUrlRaw); }

// A token with the given head and claims texts, signed with `key` over their encoding.
std::string Build(std::string_view head, std::string_view claims, const Bytes& key = kKey) {
  // The signature covers the encoded parts with their dot, not the plain texts, as in Sign.
  const std::string signed_text = b64(head) + "." + b64(claims);
  return signed_text + "." +
         base::Base64Encode(crypto::HmacSha256(key, signed_text), base::Base64::kUrlRaw);
}

const std::string kHead = R"({"alg":"HS256","typ":"JWT"})";

// A well signed token of exactly `length` characters.
std::string OfLength(std::size_t length) {
  // Base64 of n bytes never has 4k+1 characters; the claims "{}" and "{ }" cover each other.
  for (const std::string_view open : {"{\"p\":\"", "{ \"p\":\""}) {
    // The head takes 36 characters, the signature 43 and the dots 2, so a token of 4096 leaves
    // 4015 for the claims: 3011 bytes, of which 3003 are padding. The size never shrinks as the
    // padding grows, so the search stops once it is past `length`.
    for (std::size_t pad = 0;; ++pad) {
      std::string token = Build(kHead, std::string(open) + std::string(pad, 'x') + "\"}");
      if (token.size() == length) return token;
      if (token.size() > length) break;
    }
  }
  return "";
}

TEST(TokenTest, SignedTokensVerifyWithAnyOfTheirKeys) {
  const std::string token = Sign(kKey, [](base::JsonWriter& w) {
    w.BeginObject().Key("sub").String("maria").Key("exp").Int(1700000000).EndObject();
  });
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  // Whole tokens can be compared because HMAC gives the same bytes for the same key and text. It
  // also fixes the order of the head's members.
  EXPECT_EQ(token, Build(kHead, R"({"sub":"maria","exp":1700000000})"));
  // The right key alone, last, first, and behind an empty key that Verify skips.
  for (const auto& keys : {std::vector<Bytes>{kKey}, std::vector<Bytes>{kOtherKey, kKey},
                           std::vector<Bytes>{kKey, kOtherKey}, std::vector<Bytes>{{}, kKey}}) {
    auto claims = Verify(token, keys);
    ASSERT_TRUE(claims.Ok()) << claims.Err().Text();
    EXPECT_EQ(*claims, R"({"sub":"maria","exp":1700000000})");
  }
}

TEST(TokenTest, RefusalsComeInTheirOrder) {
  const std::string good = Build(kHead, R"({"a":1})");
  struct Case {
    std::string name;
    std::string token;
    std::vector<Bytes> keys;
    const base::Error& error;
  };
  // Cases with two faults pin the order of the checks: "none" with an empty signature fails on its
  // algorithm, and broken claims under another key fail on the signature. The cut signature keeps
  // 43 - 4 = 39 characters, still a length Base64 can have, so it fails in the comparison and not
  // in decoding.
  const std::vector<Case> cases = {
      // The length is looked at before anything else, however the token is built.
      {"4097 characters", OfLength(kMaxLength + 1), {kKey}, ErrNotSigned},
      {"4097 characters of nothing", std::string(kMaxLength + 1, 'A'), {kKey}, ErrNotSigned},
      {"two parts", b64(kHead) + "." + b64("{}"), {kKey}, ErrNotSigned},
      {"four parts", good + ".x", {kKey}, ErrNotSigned},
      {"a head that is not Base64", "e+J9." + b64("{}") + ".AAAA", {kKey}, ErrNotSigned},
      {"a head with fill", b64(kHead) + "=." + b64("{}") + ".AAAA", {kKey}, ErrNotSigned},
      {"a head that is not JSON", Build("{alg", "{}"), {kKey}, ErrNotSigned},
      {"a head that is a list", Build(R"(["HS256"])", "{}"), {kKey}, ErrNotSigned},
      {"another algorithm", Build(R"({"alg":"HS512"})", "{}"), {kKey}, ErrNotHS256},
      {"no algorithm", Build(R"({"typ":"JWT"})", "{}"), {kKey}, ErrNotHS256},
      {"the algorithm as a number", Build(R"({"alg":256})", "{}"), {kKey}, ErrNotHS256},
      {"the algorithm in other letters", Build(R"({"alg":"hs256"})", "{}"), {kKey}, ErrNotHS256},
      {"another algorithm, bad signature too",
       b64(R"({"alg":"none"})") + "." + b64("{}") + ".",
       {kKey},
       ErrNotHS256},
      {"a signature that is not Base64",
       b64(kHead) + "." + b64("{}") + ".a+b",
       {kKey},
       ErrNotSigned},
      {"another key", Build(kHead, "{}", kOtherKey), {kKey}, ErrBadSignature},
      {"no keys", good, {}, ErrBadSignature},
      {"only an empty key", Build(kHead, "{}", Bytes{}), {Bytes{}}, ErrBadSignature},
      {"a cut signature", good.substr(0, good.size() - 4), {kKey}, ErrBadSignature},
      // The claims are read only once the signature holds.
      {"signed claims that are not JSON", Build(kHead, "{not json"), {kKey}, ErrNotSigned},
      {"unsigned claims that are not JSON",
       Build(kHead, "{not json", kOtherKey),
       {kKey},
       ErrBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = Verify(c.token, c.keys);
    ASSERT_FALSE(claims.Ok());
    EXPECT_TRUE(base::Is(claims.Err(), c.error)) << claims.Err().Text();
  }
  EXPECT_EQ(ErrNotSigned.Text(), "the token is not a signed token");
  EXPECT_EQ(ErrNotHS256.Text(), "the token is not signed with HS256");
  EXPECT_EQ(ErrBadSignature.Text(), "the token's signature is wrong");
}

TEST(TokenTest, ATokenOfExactlyTheLimitIsRead) {
  const std::string token = OfLength(kMaxLength);
  ASSERT_EQ(token.size(), kMaxLength);
  EXPECT_TRUE(Verify(token, {kKey}).Ok());
  // An empty string from OfLength would be refused with ErrNotSigned as well, so this makes sure
  // the over-long case above really tests the length.
  ASSERT_EQ(OfLength(kMaxLength + 1).size(), kMaxLength + 1);
}

TEST(TokenTest, EndedAllowsSixtySeconds) {
  // The 400 ms show the rounding: 60 seconds back is 1699999940.4, floored to 1699999940. An
  // expiry of exactly that second (-60) has ended, and one second later (-59) has not.
  const base::WallTime now = base::WallTime(1700000000s) + 400ms;
  struct Case {
    std::int64_t exp;
    bool ended;
  };
  const Case cases[] = {
      {1700000000 + 3600, false},
      {1700000000, false},
      {1700000000 - 59, false},
      {1700000000 - 60, true},
      {1700000000 - 61, true},
      {0, true},
      {-5, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Ended(now, c.exp), c.ended) << c.exp;
}

}  // namespace
}  // namespace quarnel::token
