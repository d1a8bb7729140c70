/*
 * Checks the signed hello that a page asks for: the exact body and signature, which nonces are
 * taken, the host it reports and the rate limit. The fixture builds an API with a fixed key and
 * fake clocks and sends requests to its handler without the guard around it, so Host and arrival
 * can be anything. The limiter and the signed time read different clocks, and the tests step one
 * without the other to tell them apart. Tokens spent by one call count for the next within a test,
 * so the order of calls matters in the rate tests.
 */
#include "lan/internal/hello.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <memory>

#include "base/base64.h"
#include "base/time_text.h"
#include "crypto/handles.h"
#include "lan/api.h"
#include "lan/testing/api.h"
#include "support/ed25519.h"
#include "support/fake_clocks.h"

namespace quarnel::lan {
namespace {

using namespace std::chrono_literals;

// A fixed Ed25519 pair for these tests: the 32-byte seed, then the public key.
base::Bytes TestKey() {
  // A simple pattern gives the same seed on every run: 1, 8, 15 and so on up to 7 * 31 + 1 = 218,
  // which still fits a byte.
  base::Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
  crypto::KeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  // The pair is 64 bytes: the seed stays in the first half and the public key is written at offset
  // 32. The tests later read the public key from there.
  base::Bytes pair = seed;
  pair.resize(64);
  // On the call this tells how much room there is, so it must be set to 32 beforehand.
  std::size_t length = 32;
  EVP_PKEY_get_raw_public_key(key.get(), pair.data() + 32, &length);
  return pair;
}

// 32 bytes whose URL-safe form holds both "-" and "_".
const std::string kNonce =
    base::Base64Encode(std::string(30, '\xfb') + "ab", base::Base64::kUrlRaw);

// A character as a query escape: "%41".
std::string Escaped(char c) {
  // Room for the percent sign, two digits and the closing zero.
  char out[4];
  // The cast keeps a character above 0x7f from turning into a negative number, which would print
  // as more than two digits.
  std::snprintf(out, sizeof out, "%%%02X", static_cast<unsigned char>(c));
  return out;
}

class HelloTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.bridge_id = "b-1";
    config.version = "0.5.1";
    config.private_key = key_;
    config.now = clocks_.WallFn();
    config.steady = clocks_.SteadyFn();
    config.log = base::Logger::Discard();
    api_ = API::New(std::move(config));
    handler_ = api_->HandlerWith([](http::Request&) { return http::Response{}; });
  }

  // The query is appended as given, so it must bring its own "?"; an empty one sends no nonce at
  // all.
  http::Response Hello(const std::string& query, const std::string& host = "127.0.0.1:47611",
                       const std::string& arrival = "127.0.0.1:47611", bool tls = false,
                       const std::string& method = "GET") {
    test::PlainConnection conn(test::ArrivedAt(arrival, tls));
    return test::Serve(handler_, conn, method, "/lan/v1/hello" + query, {{"Host", host}});
  }

  const base::Bytes key_ = TestKey();
  // Starts three quarters into a second, so an answer of 09:30:00Z shows that the fraction is cut
  // off, not rounded up.
  quarnel::testing::FakeClocks clocks_{base::WallTime(1740821400s) + 750ms};  // 09:30:00.75Z
  std::unique_ptr<API> api_;
  http::Handler handler_;
};

TEST_F(HelloTest, TheAnswerIsSignedWithThePairingKey) {
  // These two characters are where the URL-safe alphabet differs from the standard one; without
  // them the test could not tell the two apart.
  ASSERT_NE(kNonce.find('-'), std::string::npos);
  ASSERT_NE(kNonce.find('_'), std::string::npos);
  // Another parameter comes before the nonce and a second nonce after it: the name is looked up,
  // and its first value wins.
  const http::Response res = Hello("?other=1&nonce=" + kNonce + "&nonce=x");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-store");
  const boost::json::object o = boost::json::parse(res.body).as_object();
  const std::string signature(o.at("signature").as_string());
  // The signature is copied from the answer, so this line checks the rest of the body, down to
  // member order and final newline. The signature itself is verified below.
  EXPECT_EQ(res.body, "{\"bridgeId\":\"b-1\",\"version\":\"0.5.1\",\"nonce\":\"" + kNonce +
                          "\",\"at\":\"2025-03-01T09:30:00Z\",\"host\":\"127.0.0.1:47611\","
                          "\"signature\":\"" +
                          signature + "\"}\n");
  base::Result<base::Bytes> bytes = base::Base64Decode(signature, base::Base64::kStd);
  ASSERT_TRUE(bytes.Ok());
  const base::Bytes public_key(key_.begin() + 32, key_.end());
  const std::string text =
      std::string(kHelloLabel) + "\nb-1\n" + kNonce + "\n2025-03-01T09:30:00Z\n127.0.0.1:47611";
  EXPECT_TRUE(quarnel::testing::Ed25519Signs(public_key, text, *bytes));
  // One more newline must break the signature, which shows that the signed text ends with the
  // host.
  EXPECT_FALSE(quarnel::testing::Ed25519Signs(public_key, text + "\n", *bytes));
  // The label is the first line of the signed text. Printable characters without a space mean that
  // it holds no newline to shift the parts after it.
  EXPECT_EQ(kHelloLabel.size(), 21u);
  for (const char c : kHelloLabel) EXPECT_TRUE(c > ' ' && c < 0x7f) << c;
}

// Each refused form gets the same 422 and the same message, whatever is wrong with it.
TEST_F(HelloTest, OnlyAStrictNonceIsTaken) {
  // The same bytes in the standard alphabet. The case below cuts this to 43 characters, dropping
  // the "=", so the length is right and only the alphabet is wrong.
  const std::string std_form =
      base::Base64Encode(std::string(30, '\xfb') + "ab", base::Base64::kStd);
  // The nonce ends in "I", value 8 or 001000, whose last two bits are spare. "J" is 001001: the
  // same 32 bytes with a spare bit set. Taking it would give one nonce several spellings.
  std::string spare_bits = kNonce;
  spare_bits.back() = static_cast<char>(spare_bits.back() + 1);  // a non-zero spare bit
  struct Case {
    std::string name;
    std::string query;
    bool good;
  };
  // The escaped case sends 45 characters of query value, yet passes, because the length is counted
  // after the escapes are decoded.
  const Case cases[] = {
      {"the nonce", "?nonce=" + kNonce, true},
      {"escaped in the query", "?nonce=" + kNonce.substr(0, 42) + Escaped(kNonce.back()), true},
      {"absent", "", false},
      {"empty", "?nonce=", false},
      {"spare bits set", "?nonce=" + spare_bits, false},
      {"with fill", "?nonce=" + kNonce + "%3D", false},
      {"standard Base64", "?nonce=" + std_form.substr(0, 43), false},
      {"42 characters", "?nonce=" + kNonce.substr(0, 42), false},
      {"44 characters", "?nonce=" + kNonce + "A", false},
      {"the name in capitals", "?NONCE=" + kNonce, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response res = Hello(c.query);
    if (c.good) {
      EXPECT_EQ(res.status, 200) << res.body;
      continue;
    }
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body,
              "{\"error\":\"invalid_nonce\",\"message\":\"nonce must be 32 random bytes in "
              "base64url, 43 characters without padding\"}\n");
  }
  // Asks the rule directly as well, without the query parsing in between.
  EXPECT_TRUE(goodNonce(kNonce));
  EXPECT_FALSE(goodNonce(spare_bits));
}

TEST_F(HelloTest, TheHostIsTheAddressThePageCalled) {
  struct Case {
    std::string host;
    std::string arrival;
    bool tls;
    std::string want;
  };
  // A Host without a port takes the arrival port, 443 or 80 here. With no arrival address there is
  // no port to take, and the result ends in ":0".
  const Case cases[] = {
      {"LOCALHOST:47611", "127.0.0.1:47611", false, "localhost:47611"},
      {"192.168.1.20", "192.168.1.20:443", true, "192.168.1.20:443"},
      {"[::1]", "[::1]:80", false, "[::1]:80"},
      {"[::1]:47611", "[::1]:47611", false, "[::1]:47611"},
      {"shop.example", "", false, "shop.example:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    test::PlainConnection conn(test::ArrivedAt(c.arrival, c.tls));
    http::Headers headers{{"Host", c.host}};
    // Calls calledAs on a bare request, as it reads only the Host header and the connection's
    // local address; the target plays no part.
    http::Request req("GET", "/", 11, headers, base::Context::Background(), conn,
                      *new test::NoBody);
    EXPECT_EQ(calledAs(req), c.want);
  }
}

// The bucket holds ten tokens and gains two a second, so half a second brings back one and five
// seconds fill it.
TEST_F(HelloTest, TenHellosAMomentPerAddressThenTwoASecond) {
  const std::string q = "?nonce=" + kNonce;
  // The fake clock stands still during the loop, so nothing refills between the calls.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Hello(q).status, 200) << i;
  const http::Response refused = Hello(q);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "1");
  EXPECT_EQ(refused.body,
            "{\"error\":\"too_many_requests\",\"message\":\"too many hellos from this address; "
            "wait a moment\"}\n");
  // A broken nonce takes its token too: the limiter comes first.
  clocks_.Advance(500ms);
  EXPECT_EQ(Hello("").status, 422);
  EXPECT_EQ(Hello(q).status, 429);
  clocks_.Advance(500ms);
  // The broken hello above spent the one token of the first half second; this one uses the token
  // of the second half second, and the next call finds none.
  EXPECT_EQ(Hello(q).status, 200);
  EXPECT_EQ(Hello(q).status, 429);
  clocks_.Advance(5s);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Hello(q).status, 200) << i;
  EXPECT_EQ(Hello(q).status, 429);
}

// The bucket refills as time passes on this PC, whatever its wall clock shows meanwhile, while
// the signed time is the wall clock's.
TEST_F(HelloTest, TheRateLimitIsElapsedTimeWhenTheWallClockIsStepped) {
  // The allowed count follows from the elapsed time alone, at two a second: 5 s gives 10, 500 ms
  // gives 1, 0 s gives none. The step must not show in it.
  struct Case {
    const char* name;
    base::Duration step;
    base::Duration elapsed;  // after the step
    int allowed;
  };
  const Case cases[] = {
      {"set back an hour, five seconds pass: the burst again", -1h, 5s, 10},
      {"set back an hour, half a second passes: one", -1h, 500ms, 1},
      {"set forward an hour: none", 1h, 0s, 0},
      {"set forward an hour, half a second passes: one", 1h, 500ms, 1},
  };
  const std::string q = "?nonce=" + kNonce;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clocks_.Advance(1h);  // a full bucket
    // Empties the bucket, so that what is allowed later can only come from the time that passes
    // after the step.
    while (Hello(q).status == 200) {
    }
    clocks_.StepWall(c.step);
    clocks_.Advance(c.elapsed);
    int allowed = 0;
    // Counts answers up to the first refusal. It ends because the clock does not move while it
    // runs.
    for (http::Response res = Hello(q); res.status == 200; res = Hello(q)) {
      ++allowed;
      // The time in the answer must follow the stepped wall clock, even though the limiter ignores
      // it.
      EXPECT_EQ(boost::json::parse(res.body).at("at").as_string(),
                base::FormatRfc3339Utc(clocks_.Wall(), base::Fraction::kNone));
    }
    EXPECT_EQ(allowed, c.allowed);
  }
}

// A known path with the wrong method gets 405 and the list of allowed ones, not a 404.
TEST_F(HelloTest, OnlyGetAndABrokenKeyIsAServerError) {
  const http::Response post =
      Hello("?nonce=" + kNonce, "127.0.0.1:47611", "127.0.0.1:47611", false, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET, OPTIONS");

  // No private key is set, so the hello passes the limiter and the nonce check and fails only when
  // it comes to signing.
  Config config;
  config.bridge_id = "b-1";
  config.log = base::Logger::Discard();
  const std::unique_ptr<API> unpaired = API::New(std::move(config));
  test::PlainConnection conn(test::ArrivedAt("127.0.0.1:47611"));
  // The front handler is left empty: a path under "/lan/" goes to the route table and does not
  // need it.
  const http::Response res =
      test::Serve(unpaired->HandlerWith({}), conn, "GET", "/lan/v1/hello?nonce=" + kNonce,
                  {{"Host", "127.0.0.1:47611"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_THAT(res.body, ::testing::HasSubstr("\"server_error\""));
}

}  // namespace
}  // namespace quarnel::lan
