/*
 * Checks the sealed session in three layers: fixed vectors against the cryptography, tables of
 * paths against sealingOf, and whole requests against the bridge's handler. SealTest plays the
 * page: Open agrees on a key through /lan/v1/seal, Send seals an inner request and posts it to
 * /lan/v1/sealed, and Call also opens the sealed answer. Requests go straight into the handler
 * with made-up sender addresses, and time comes from fake clocks, so limits and session ends are
 * reached without waiting. The tests count sequence numbers themselves: a number taken once is
 * refused afterwards in that session.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <thread>

#include "base/base64.h"
#include "base/json_writer.h"
#include "crypto/handles.h"
#include "crypto/p256.h"
#include "crypto/random.h"
#include "crypto/x509.h"
#include "lan/api.h"
#include "lan/internal/answer.h"
#include "lan/internal/hello.h"
#include "lan/internal/seal_crypto.h"
#include "lan/internal/sealable.h"
#include "lan/testing/api.h"
#include "support/fake_clocks.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "token/token.h"

namespace quarnel::lan {
namespace {

using test::kLanKey;

using namespace std::chrono_literals;
namespace json = boost::json;

// Left without its closing brace, so that a test can end it with "}" for a call without a grant or
// go on with more members, as Status() does.
const std::string kStatus = R"({"method":"GET","path":"/lan/v1/status")";

// Reads two digits at a time; a single digit left at the end is dropped, so "abc" gives the one
// byte 0xab. std::stoi throws when a pair does not begin with a hex digit.
base::Bytes FromHex(std::string_view hex) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Lower-case digits with the high half first, 0xaf as "af", to match the vectors' sessionKeyHex as
// text.
std::string Hex(const base::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// For keys, nonces, ivs and boxes, which travel in the URL-safe alphabet without fill. Signatures
// use the standard alphabet and are decoded with kStd instead.
base::Bytes Unb64(std::string_view text) {
  return base::Base64Decode(text, base::Base64::kUrlRaw).Value();
}
std::string B64(const base::Bytes& bytes) {
  return base::Base64Encode(bytes, base::Base64::kUrlRaw);
}

// The Ed25519 pair of a seed: the seed, then the public key.
base::Bytes PairingKey(const base::Bytes& seed) {
  crypto::KeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  base::Bytes pair = seed;
  // The seed stays in front and 32 zero bytes are added, which the public key then overwrites.
  // `length` tells OpenSSL how much room there is.
  pair.resize(64);
  std::size_t length = 32;
  EVP_PKEY_get_raw_public_key(key.get(), pair.data() + 32, &length);
  return pair;
}

// Uses only bytes 32 to 63 of the pair, the public key, as a page would. No digest is named
// because Ed25519 does its own hashing. Both calls are compared with 1, since OpenSSL may also
// report an error as a negative number, which would count as true.
bool Verifies(const base::Bytes& pair, const std::string& text, const base::Bytes& signature) {
  crypto::KeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pair.data() + 32, 32));
  crypto::DigestPtr md(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
}

// The P-256 key of a fixed private scalar.
crypto::KeyPtr FixedP256(std::string_view scalar_hex) {
  const base::Bytes scalar = FromHex(scalar_hex);
  crypto::BignumPtr priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  crypto::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  crypto::EcPointPtr pub(EC_POINT_new(group.get()));
  // The scalar alone is not enough for the key pair built below. This computes its public point,
  // the scalar times the curve's generator.
  EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr);
  base::Bytes point(kPointBytes);
  // The uncompressed form is the byte 4 and then both coordinates of 32 bytes each, 65 bytes in
  // all.
  EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(),
                     point.size(), nullptr);
  // The builder keeps pointers to the number and the point rather than copies, so `priv` and
  // `point` have to live until OSSL_PARAM_BLD_to_param has run.
  crypto::ParamBuildPtr build(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                   point.size());
  crypto::ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  crypto::KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Stays null when the key cannot be made, and the handle returned is then empty.
  EVP_PKEY* made = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get());
  return crypto::KeyPtr(made);
}

// A missing key or a value that is not a string makes Boost.JSON throw, which gtest reports as a
// failure of the running test.
std::string Text(const json::value& v, std::string_view key) {
  return std::string(v.at(key).as_string());
}

// The fixed vectors the reference page client and the Python check test too: fixed keys,
// nonce, session id, time and ivs give exactly these points, key, signature and boxes.
TEST(SealVectorsTest, FixedInputsGiveTheSameBytesAsThePagesSide) {
  const json::value vectors =
      json::parse(quarnel::testing::ReadFile(QUARNEL_SOURCE_DIR "/clients/seal_vectors.json"));
  // With an empty list the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(vectors.as_array().empty());
  for (const json::value& v : vectors.as_array()) {
    SCOPED_TRACE(Text(v, "name"));
    const json::value& expect = v.at("expect");
    ASSERT_EQ(Text(v, "label"), kSealLabel);
    Config config;
    config.bridge_id = Text(v, "bridgeId");
    config.private_key = PairingKey(FromHex(Text(v, "pairingSeedHex")));
    config.log = base::Logger::Discard();
    std::unique_ptr<API> api = API::New(std::move(config));

    // Both private scalars are fixed, which makes the shared secret the same on each run. The
    // tests of whole requests use new random keys instead.
    crypto::KeyPtr bridge = FixedP256(Text(v, "bridgeScalarHex"));
    crypto::KeyPtr page = FixedP256(Text(v, "pageScalarHex"));
    EXPECT_EQ(B64(crypto::P256Point(page.get()).Value()), Text(expect, "pageKey"));
    // The page's key goes through its text form and back, as it does when the bridge reads it from
    // a request.
    std::optional<crypto::KeyPtr> page_public = readPageKey(Text(expect, "pageKey"));
    ASSERT_TRUE(page_public);
    // The session id, host and time are handed in here, whereas a call of /lan/v1/seal gets them
    // from the bridge and the request. Without that the result could not be compared with fixed
    // bytes.
    auto opened = ApiTesting::OpenSession(*api, bridge.get(), page_public->get(),
                                          Text(expect, "pageKey"), Text(v, "nonce"),
                                          Text(v, "sessionId"), Text(v, "host"), Text(v, "at"));
    ASSERT_TRUE(opened.Ok()) << opened.Err().Text();
    EXPECT_EQ(opened->bridge_key, Text(expect, "bridgeKey"));
    // An Ed25519 signature depends only on the key and the text, with no random part, so it can be
    // compared as text.
    EXPECT_EQ(opened->signature, Text(expect, "signature"));

    // The page's side of the agreement gives the same key.
    std::optional<crypto::KeyPtr> bridge_public = readPageKey(opened->bridge_key);
    ASSERT_TRUE(bridge_public);
    // The page's private key with the bridge's public one gives the same secret as the other way
    // round. The session id then goes in as salt and the label as info.
    const base::Bytes key = sessionKey(crypto::EcdhSecret(page.get(), bridge_public->get()).Value(),
                                       Text(v, "sessionId"), kSealLabel)
                                .Value();
    EXPECT_EQ(Hex(key), Text(expect, "sessionKeyHex"));

    for (const char* way : {"request", "response"}) {
      const json::value& box = v.at(way);
      // The additional data is the session id, the number and the direction on three lines. For
      // number 1 it is the id, "1" and "request", with newlines between them.
      const std::string aad = Text(v, "sessionId") + "\n" +
                              std::to_string(box.at("seq").to_number<std::uint64_t>()) + "\n" + way;
      // With the key, iv, plaintext and additional data all fixed, AES-GCM gives the same box each
      // time, so the box is compared whole and then opened again.
      EXPECT_EQ(B64(opened->aead.Seal(Unb64(Text(box, "iv")), Text(box, "plain"), aad).Value()),
                Text(expect, way));
      EXPECT_EQ(opened->aead.Open(Unb64(Text(box, "iv")), Unb64(Text(expect, way)), aad),
                Text(box, "plain"));
    }
    // A request's box opens neither as an answer nor under another number.
    const json::value& request = v.at("request");
    const base::Bytes iv = Unb64(Text(request, "iv"));
    const base::Bytes sealed = Unb64(Text(expect, "request"));
    // The wrong additional data below differs in one part at a time: the direction, then the
    // number with a 0 behind it (1 becomes 10), then the session id with an "x" in front.
    const std::string seq = std::to_string(request.at("seq").to_number<std::uint64_t>());
    EXPECT_FALSE(opened->aead.Open(iv, sealed, Text(v, "sessionId") + "\n" + seq + "\nresponse"));
    EXPECT_FALSE(opened->aead.Open(iv, sealed, Text(v, "sessionId") + "\n" + seq + "0\nrequest"));
    EXPECT_FALSE(
        opened->aead.Open(iv, sealed, "x" + Text(v, "sessionId") + "\n" + seq + "\nrequest"));

    // The signed text's eight lines: each one changed breaks the signature.
    std::vector<std::string> lines = {
        Text(v, "label"),        Text(v, "bridgeId"), Text(v, "nonce"),     Text(v, "host"),
        Text(expect, "pageKey"), opened->bridge_key,  Text(v, "sessionId"), Text(v, "at")};
    // Holds `lines` by reference, so it joins them as they are at each call, changes included. The
    // newline goes in front of a line once there is text, which relies on the first line, the
    // label, not being empty.
    const auto joined = [&] {
      std::string text;
      for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
      return text;
    };
    // The untouched text is verified first. Without that, the failures expected in the loop could
    // come from a wrong key or a wrong join.
    const base::Bytes signature = base::Base64Decode(opened->signature, base::Base64::kStd).Value();
    const base::Bytes pairing = PairingKey(FromHex(Text(v, "pairingSeedHex")));
    EXPECT_TRUE(Verifies(pairing, joined(), signature));
    // The added "x" is taken off again before the next turn, so exactly one line is wrong each
    // time.
    for (std::string& line : lines) {
      line += "x";
      EXPECT_FALSE(Verifies(pairing, joined(), signature)) << line;
      line.pop_back();
    }
  }
}

TEST(SealablePathTest, OnlyTheBridgesOwnCallsInTheirOneSpelling) {
  // Characters that stand for themselves, such as ":" and "@", are written plainly, and other
  // bytes as upper-case %XX. The rule covers the path alone: "?x=%6b" has lower-case hex in the
  // query and passes, as does an empty query.
  for (const char* path :
       {"/lan/v1/status", "/lan/v1/hello?nonce=abc", "/lan/v1/documents?since=12", "/lan/v1/print",
        "/lan/v1/print/k", "/lan/v1/print/caf%C3%A9%20%231",
        "/lan/v1/print/a:b@c!$&'()*+,;=", "/lan/v1/intents", "/lan/v1/receipt", "/lan/v1/number",
        "/lan/v1/changed", "/lan/v1/realtime-token", "/lan/v1/status?", "/lan/v1/print/k?x=%6b"}) {
    EXPECT_EQ(sealingOf(path), Sealing::kSealable) << path;
  }
  // A call that may travel sealed, in another spelling than its one.
  for (const char* path : {"/lan/v1/print/%41", "/lan/v1/print/%6B", "/lan/v1/print/a%3Ab",
                           "/lan/v1/print/a%c3%a9", "/lan/v1/%73tatus"}) {
    // %41 is "A", %6B is "k", %3A is ":" and %73 is "s", all of which stand for themselves; %c3%a9
    // has its hex in lower case. Decoded, each is a call that may be sealed, so the answer can
    // name the spelling as the fault.
    EXPECT_EQ(sealingOf(path), Sealing::kMisspelt) << path;
  }
  // What a segment means counts before how it is spelt. "%73eal" decodes to "seal" and is refused
  // as that, not as misspelt. An encoded slash is refused even in upper case, since decoding it
  // would add a segment, and so is a segment that begins with a dot, encoded or not.
  for (const char* path : {"/lan/v1/seal",
                           "/lan/v1/sealed",
                           "/lan/v1/connection/websocket",
                           "/lan/v1/emulation",
                           "/ca.crt",
                           "/",
                           "",
                           "lan/v1/status",
                           "//lan/v1/status",
                           "/lan/v1/./status",
                           "/lan/v1/../v1/status",
                           "/lan/v1/status/",
                           "/lan/v1//status",
                           "/lan/v1/print/a%2Fb",
                           "/lan/v1/print/a%2fb",
                           "/lan/v1/print/%2E%2E",
                           "/lan/v1/print/%2E",
                           "/lan/v1/print/%2Ek",
                           "/lan/v1/%2E/status",
                           "/lan/v1/%73eal",
                           "/lan/v1/print/",
                           "/lan/v1/print/a/b",
                           "/lan/v1/print/.k",
                           "/lan/v1/status#x",
                           "/lan/v1\\status",
                           "/lan/v1/print/a b",
                           "/lan/v1/print/a%2",
                           "/lan/v1/print/\xc3\xa9",
                           "http://x/lan/v1/status",
                           "/lan/v1/console/x"}) {
    EXPECT_EQ(sealingOf(path), Sealing::kNotSealable) << path;
  }
  // The input is the raw segment, so "/", "?" and "%" in it are data and get escaped, and the two
  // bytes of "é" are escaped one by one. The second check holds characters that must come through
  // unchanged.
  EXPECT_EQ(escapeSegment("caf\xc3\xa9 #1/?%"), "caf%C3%A9%20%231%2F%3F%25");
  EXPECT_EQ(escapeSegment("a-._~!$&'()*+,;=:@Z9"), "a-._~!$&'()*+,;=:@Z9");
}

// Where a made-up request came from: another device on the shop's network.
http::ConnectionInfo From(const std::string& remote_host) {
  http::ConnectionInfo info = test::ArrivedAt("192.168.1.20:47611");
  info.endpoints.remote_host = remote_host;
  info.endpoints.remote_address = remote_host + ":50000";
  return info;
}

// A page's side of one session, made with the same primitives as the bridge's.
struct PageSession {
  std::string id;
  std::string host;  // the device it was opened from
  // Holds the key both sides agreed on. Open fills it, and copies of a PageSession can seal with
  // it too.
  std::optional<Cipher> aead;
};

// The sealed routes of a bridge "b-1" called over plain HTTP from other devices of the shop's
// network, with a clock the test moves.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.bridge_id = "b-1";
    config.private_key = PairingKey(base::Bytes(32, 9));
    // Two clocks: the wall clock gives the time in the seal's answer and the one a grant's expiry
    // is held against, the steady clock the age of sessions. The test of a stepped wall clock
    // needs them apart.
    config.now = clocks_.WallFn();
    config.steady = clocks_.SteadyFn();
    config.log = quarnel::testing::LoggerTo(lines_);
    config.state = [] {
      State state;
      state.link = "connected";
      return state;
    };
    api_ = API::New(std::move(config));
    // The same key signs the grants in Grant(). The list of origins is empty, as these requests
    // carry no Origin header.
    api_->SetAccess(
        base::Base64Encode(std::string(kLanKey.begin(), kLanKey.end()), base::Base64::kStd), {});
    handler_ = api_->HandlerWith([](http::Request&) { return http::Response{}; });
  }

  // Signed anew at each call, with an expiry 48 hours after the fake wall clock's present time. It
  // therefore stays valid through the tests that run a session for 24 hours or step the wall clock
  // by an hour.
  std::string Grant() const {
    return token::Sign(kLanKey, [&](base::JsonWriter& w) {
      w.BeginObject().Key("aud").String("quarnel-lan").Key("bid").String("b-1");
      w.Key("channels").BeginArray().String("shop").EndArray();
      w.Key("exp").Int(std::chrono::duration_cast<std::chrono::seconds>(
                           (clocks_.Wall() + 48h).time_since_epoch())
                           .count());
      w.EndObject();
    });
  }

  // Each request comes on a connection of its own, so a session has to be found by its id and not
  // by its connection. `headers` is taken by value because the Host is set into it.
  http::Response Post(const std::string& path, const std::string& body,
                      const std::string& from = "192.168.1.77", http::Headers headers = {}) {
    test::PlainConnection conn(From(from));
    headers.Set("Host", "192.168.1.20:47611");
    test::TextBody text(body);
    return test::Serve(handler_, conn, "POST", path, headers, text);
  }

  // The parts are put in without any JSON escaping, so they must hold no quotes or backslashes;
  // base64 text does not.
  static std::string SealBody(const std::string& page_key, const std::string& nonce) {
    return R"({"pageKey":")" + page_key + R"(","nonce":")" + nonce + R"("})";
  }

  // Opens a session from `from`; none when the bridge does not answer 200.
  std::optional<PageSession> Open(const std::string& from = "192.168.1.77") {
    // A new key pair for each session, used once and then dropped; the PageSession keeps only the
    // key derived from it.
    crypto::KeyPtr page = crypto::NewP256Key().Value();
    const std::string page_key = B64(crypto::P256Point(page.get()).Value());
    const http::Response res = Post("/lan/v1/seal", SealBody(page_key, nonce_), from);
    // A refusal is a normal outcome here, for instance when the table is full; the caller decides
    // whether that fails the test.
    if (res.status != 200) return std::nullopt;
    const json::value answer = json::parse(res.body);
    // The signature is not looked at here; TheSealsAnswerIsSignedForThePagesNonceKeyAndHost covers
    // it.
    std::optional<crypto::KeyPtr> bridge = readPageKey(Text(answer, "bridgeKey"));
    const std::string id = Text(answer, "sessionId");
    // The id from the answer is the salt, so the session key exists only once the bridge has
    // answered.
    const base::Bytes key =
        sessionKey(crypto::EcdhSecret(page.get(), bridge->get()).Value(), id, kSealLabel).Value();
    return PageSession{id, from, newAEAD(key).Value()};
  }

  // The outer answer of a sealed request with `seq` as written (JSON).
  http::Response SendRaw(const PageSession& s, const std::string& seq, const std::string& iv,
                         const std::string& box) {
    // `seq` goes in without quotes, so the caller can send a number, a text such as "\"5\"", or
    // null. The request comes from the device that opened the session.
    return Post("/lan/v1/sealed",
                R"({"sessionId":")" + s.id + R"(","seq":)" + seq + R"(,"iv":")" + iv +
                    R"(","box":")" + box + R"("})",
                s.host);
  }

  // Seals `inner` under `seq` and sends it: the outer answer.
  http::Response Send(const PageSession& s, std::uint64_t seq, const std::string& inner) {
    // A new random iv each time, even for a number sent before. A repeated number is therefore
    // refused for the number itself, not because the bytes are the same.
    const base::Bytes iv = crypto::RandomBytes(kIvBytes).Value();
    // The number is sealed into the additional data and also sent in the clear beside the box. The
    // two must agree or the bridge cannot open the box.
    const std::string aad = s.id + "\n" + std::to_string(seq) + "\nrequest";
    return SendRaw(s, std::to_string(seq), B64(iv), B64(s.aead->Seal(iv, inner, aad).Value()));
  }

  // Keeps `s` busy for `span`, a call every 500 seconds at the most, each answered 200.
  void KeepBusy(const PageSession& s, std::uint64_t& seq, base::Duration span) {
    // `seq` is a reference so that the caller can go on counting afterwards. The ASSERT in the
    // loop only leaves this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    const base::SteadyTime last = clocks_.Steady() + span;
    while (clocks_.Steady() < last) {
      ASSERT_EQ(Send(s, ++seq, Status()).status, 200);
      // Steps of 500 seconds stay under the 600 a proven session may be idle, and the last is cut
      // to end exactly at `last`. A span of 24h - 1s is 86399 seconds: 172 steps of 500 and one of
      // 399, so 173 calls.
      clocks_.Advance(std::min<base::Duration>(std::chrono::seconds(500), last - clocks_.Steady()));
    }
  }

  // The inner answer of a sealed call; null when the outer answer is not a sealed one.
  json::value Call(const PageSession& s, std::uint64_t seq, const std::string& inner) {
    // There are two statuses: the outer one says whether the bridge took the sealed request, the
    // inner one how the route answered. An inner 401 still comes in an outer 200, so null means
    // that the seal itself failed.
    const http::Response res = Send(s, seq, inner);
    if (res.status != 200) return nullptr;
    const json::value outer = json::parse(res.body);
    // The answer must carry the number of its request, by which a page with several calls under
    // way can match them.
    if (outer.at("seq").to_number<std::uint64_t>() != seq) return nullptr;
    // The additional data ends in "response", so the request's own box sent back would not open
    // here.
    const std::optional<std::string> plain =
        s.aead->Open(Unb64(Text(outer, "iv")), Unb64(Text(outer, "box")),
                     s.id + "\n" + std::to_string(seq) + "\nresponse");
    if (!plain) return nullptr;
    return json::parse(*plain);
  }

  // Completes kStatus with a new grant and the closing brace. A call with it that is answered 200
  // inside also proves the session, which lengthens its idle time from 30 to 600 seconds.
  std::string Status() const { return kStatus + R"(,"authorization":"Bearer )" + Grant() + "\"}"; }

  static std::string Error(const http::Response& res) {
    return res.status == 0 ? "" : Text(json::parse(res.body), "error");
  }

  // A fresh nonce of 32 bytes whose URL-safe form holds "-" and "_".
  const std::string nonce_ =
      base::Base64Encode(std::string(30, '\xfb') + "ab", base::Base64::kUrlRaw);
  quarnel::testing::FakeClocks clocks_{base::WallTime(1740821400s)};  // 2025-03-01T09:30:00Z
  std::shared_ptr<quarnel::testing::LogLines> lines_ =
      std::make_shared<quarnel::testing::LogLines>();
  // Declared after the clocks and the log lines, which its configuration was built from, so it is
  // destroyed before them. The handler, declared last, goes first of all.
  std::unique_ptr<API> api_;
  http::Handler handler_;
};

TEST_F(SealTest, TheSealsAnswerIsSignedForThePagesNonceKeyAndHost) {
  crypto::KeyPtr page = crypto::NewP256Key().Value();
  const std::string page_key = B64(crypto::P256Point(page.get()).Value());
  const http::Response res = Post("/lan/v1/seal", SealBody(page_key, nonce_));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  const json::value answer = json::parse(res.body);
  // Exactly the six members checked below, so that a new one added to the answer does not go
  // unnoticed.
  ASSERT_EQ(answer.as_object().size(), 6u);
  EXPECT_EQ(Text(answer, "bridgeId"), "b-1");
  // 22 characters without fill are 16 bytes, 87 are the 65 bytes of an uncompressed point, and 88
  // with fill are the 64 bytes of an Ed25519 signature.
  EXPECT_EQ(Text(answer, "sessionId").size(), 22u);
  EXPECT_EQ(Text(answer, "bridgeKey").size(), 87u);
  EXPECT_EQ(Text(answer, "at"), "2025-03-01T09:30:00Z");
  EXPECT_EQ(Text(answer, "host"), "192.168.1.20:47611");
  EXPECT_EQ(Text(answer, "signature").size(), 88u);
  // The eight signed lines in order, put together from what the page knows. The nonce and the
  // page's key are the ones it sent, and the host is the one it addressed, so an answer made for
  // another request would not verify.
  const std::string text = std::string(kSealLabel) + "\nb-1\n" + nonce_ + "\n192.168.1.20:47611\n" +
                           page_key + "\n" + Text(answer, "bridgeKey") + "\n" +
                           Text(answer, "sessionId") + "\n2025-03-01T09:30:00Z";
  EXPECT_TRUE(Verifies(PairingKey(base::Bytes(32, 9)), text,
                       base::Base64Decode(Text(answer, "signature"), base::Base64::kStd).Value()));
  // Every key pair and session id is new.
  const std::optional<PageSession> a = Open();
  const std::optional<PageSession> b = Open();
  ASSERT_TRUE(a && b);
  // Both opens sent the same nonce from the same device at the same fake time, so the difference
  // comes from the bridge.
  EXPECT_NE(a->id, b->id);
}

TEST_F(SealTest, TheSealsRefusalsInOrder) {
  crypto::KeyPtr page = crypto::NewP256Key().Value();
  const std::string good = B64(crypto::P256Point(page.get()).Value());
  // The length and the first byte are right, with both coordinates made of bytes of value 1. Only
  // the check that the point lies on the curve can refuse it.
  base::Bytes off_curve(kPointBytes, 1);
  off_curve[0] = 4;
  // A real point whose first byte says "compressed", a form that has 33 bytes, not the 65 here.
  base::Bytes compressed_first = crypto::P256Point(page.get()).Value();
  compressed_first[0] = 2;
  // The last character carries two spare bits; its lowest one set is a stray bit.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 65 bytes are 520 bits: 86 characters hold 516, and the last one holds 4 and has 2 to spare.
  // Flipping the lowest leaves the decoded bytes as they were, so accepting this would give one
  // key two spellings.
  const std::string stray_bits = good.substr(0, 86) + alphabet[alphabet.find(good[86]) ^ 1];
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  // The rows follow the order of the checks: size, JSON, nonce, key. 1025 bytes is one over the
  // limit of 1024. The row with both a bad nonce and a bad key shows which is named first, and the
  // last shows that the parts used in the others are good.
  const std::vector<Case> cases = {
      {"too large", std::string(1025, ' '), 413, "payload_too_large"},
      {"not JSON", "{", 400, "invalid_body"},
      {"not an object", "[]", 400, "invalid_body"},
      {"a number for the key", R"({"pageKey":4,"nonce":"x"})", 400, "invalid_body"},
      {"bad nonce before bad key", SealBody("x", "abc"), 422, "invalid_nonce"},
      {"nonce with fill", SealBody(good, nonce_ + "="), 422, "invalid_nonce"},
      {"nonce of 31 bytes", SealBody(good, B64(base::Bytes(31, 1))), 422, "invalid_nonce"},
      {"no key", R"({"nonce":")" + nonce_ + "\"}", 422, "invalid_page_key"},
      {"short key", SealBody(B64(base::Bytes(64, 4)), nonce_), 422, "invalid_page_key"},
      {"key with fill", SealBody(good + "=", nonce_), 422, "invalid_page_key"},
      {"stray bits", SealBody(stray_bits, nonce_), 422, "invalid_page_key"},
      {"not on the curve", SealBody(B64(off_curve), nonce_), 422, "invalid_page_key"},
      {"first byte 2", SealBody(B64(compressed_first), nonce_), 422, "invalid_page_key"},
      {"good", SealBody(good, nonce_), 200, ""},
  };
  for (const Case& c : cases) {
    const http::Response res =
        Post("/lan/v1/seal", c.body, "192.168.1." + std::to_string(100 + (&c - cases.data())));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Error(res), c.error) << c.name;
    }
  }
  // The seal limiter comes first: 10 seals at once from one device, then 429.
  for (int i = 0; i < 10; ++i) Post("/lan/v1/seal", "{", "192.168.1.9");
  // This body is well-formed, so the 429 can only come from the limiter. The ten before it were
  // refused for their JSON and counted all the same, and the clock stood still, so no allowance
  // came back.
  const http::Response limited = Post("/lan/v1/seal", SealBody(good, nonce_), "192.168.1.9");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.Get("Retry-After"), "1");
  EXPECT_EQ(limited.body,
            "{\"error\":\"too_many_requests\",\"message\":\"too many seals from this address; wait "
            "a moment\"}\n");
  // GET is not the seal's method.
  test::PlainConnection conn(From("192.168.1.8"));
  EXPECT_EQ(
      test::Serve(handler_, conn, "GET", "/lan/v1/seal", {{"Host", "192.168.1.20:47611"}}).status,
      405);
}

TEST_F(SealTest, TheSealedRoutesRefusalsInOrder) {
  const std::optional<PageSession> s = Open();
  ASSERT_TRUE(s);
  // The smallest well-formed values: an iv of 12 bytes and a box of 16, the length of the tag
  // alone. They pass the checks of form, so a row with a bad number is refused for the number.
  const std::string iv = B64(base::Bytes(12, 1));
  const std::string box = B64(base::Bytes(16, 2));
  // An id of the right length that the bridge did not give out, with everything else copied from
  // the real session.
  PageSession gone = *s;
  gone.id = "AAAAAAAAAAAAAAAAAAAAAA";
  struct Case {
    std::string name;
    const PageSession* session;
    std::string seq;
    std::string iv;
    std::string box;
    int status;
    std::string error;
  };
  // The order is session, number, form of iv and box, then opening the box. Rows with empty ivs
  // and boxes show that the earlier fault is named. 1.0 and 1e1 are whole in value but refused for
  // how they are written. The largest number is 2^53 - 1. Bad form gives 422, a box that does not
  // open 400.
  const std::vector<Case> cases = {
      {"no session before a bad seq", &gone, "0", "", "", 410, "session_ended"},
      {"seq 0", &*s, "0", "", "", 422, "invalid_seq"},
      {"seq 2^53", &*s, "9007199254740992", iv, box, 422, "invalid_seq"},
      {"seq with a fraction", &*s, "1.5", iv, box, 422, "invalid_seq"},
      {"seq 1.0", &*s, "1.0", iv, box, 422, "invalid_seq"},
      {"seq 1e1", &*s, "1e1", iv, box, 422, "invalid_seq"},
      {"negative seq", &*s, "-1", iv, box, 422, "invalid_seq"},
      {"no seq", &*s, "null", iv, box, 422, "invalid_seq"},
      {"seq text not digits", &*s, "\"1a\"", iv, box, 422, "invalid_seq"},
      {"seq text empty", &*s, "\"\"", iv, box, 422, "invalid_seq"},
      {"seq text signed", &*s, "\"+1\"", iv, box, 422, "invalid_seq"},
      {"seq text 2^53", &*s, "\"9007199254740992\"", iv, box, 422, "invalid_seq"},
      {"seq text long", &*s, "\"99999999999999999999999\"", iv, box, 422, "invalid_seq"},
      {"iv of 11 bytes", &*s, "1", B64(base::Bytes(11, 1)), box, 422, "invalid_box"},
      {"iv with fill", &*s, "1", iv + "=", box, 422, "invalid_box"},
      {"box of 15 bytes", &*s, "1", iv, B64(base::Bytes(15, 2)), 422, "invalid_box"},
      {"box in the standard alphabet", &*s, "1", iv, "+/" + box, 422, "invalid_box"},
      {"box that does not open", &*s, "1", iv, box, 400, "invalid_box"},
      {"largest seq, box that does not open", &*s, "\"9007199254740991\"", iv, box, 400,
       "invalid_box"},
  };
  for (const Case& c : cases) {
    const http::Response res = SendRaw(*c.session, c.seq, c.iv, c.box);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(Error(res), c.error) << c.name;
  }
  // 524289 is one byte over 512 KiB, and the size is refused before the body is read as JSON.
  EXPECT_EQ(Post("/lan/v1/sealed", std::string(524289, ' ')).status, 413);
  EXPECT_EQ(Error(Post("/lan/v1/sealed", R"({"sessionId":1})")), "invalid_body");
  // None of those moved the window: seq 1 still passes, with a good box.
  const json::value inner = Call(*s, 1, Status());
  // One of the cases carried the largest number there is. Had it moved the window before its box
  // was opened, 1 would now be far behind and refused, and anyone able to name a session could
  // block it.
  ASSERT_TRUE(inner.is_object());
  EXPECT_EQ(inner.at("status").as_int64(), 200);
}

TEST_F(SealTest, TheWindowTakesEachNumberOnceAndUpTo63Behind) {
  const std::optional<PageSession> s = Open();
  ASSERT_TRUE(s);
  struct Step {
    std::uint64_t seq;
    bool taken;
  };
  // The window covers the highest number taken and the 63 below it. After 100, 37 is 63 behind and
  // passes, while 36 is refused though it was not sent before. After 200 the edge is 137, after
  // 201 it is 138. The last rows do the same at 2^53 - 1, after a jump far longer than the window.
  const std::vector<Step> steps = {{1, true},
                                   {2, true},
                                   {3, true},
                                   {3, false},
                                   {1, false},
                                   {100, true},
                                   {37, true},
                                   {37, false},
                                   {36, false},
                                   {99, true},
                                   {50, true},
                                   {200, true},
                                   {100, false},
                                   {137, true},
                                   {136, false},
                                   {201, true},
                                   {138, true},
                                   {138, false},
                                   {9007199254740991, true},
                                   {9007199254740991 - 63, true},
                                   {9007199254740991 - 64, false}};
  for (const Step& step : steps) {
    // Each step is sealed correctly for its number, so a refusal here comes from the window and
    // not from the box.
    const http::Response res = Send(*s, step.seq, Status());
    if (step.taken) {
      EXPECT_EQ(res.status, 200) << step.seq << ": " << res.body;
    } else {
      EXPECT_EQ(res.status, 409) << step.seq;
      EXPECT_EQ(res.body,
                "{\"error\":\"replayed\",\"message\":\"this seq was taken already in this session, "
                "or is too far behind; send a new request with a higher one\"}\n");
    }
  }
  // A number sent as a text of digits counts as that number.
  const std::optional<PageSession> t = Open();
  ASSERT_TRUE(t);
  const base::Bytes iv = crypto::RandomBytes(kIvBytes).Value();
  // One box sealed for number 5, sent below under several spellings of the number and then under
  // another.
  const std::string box = B64(t->aead->Seal(iv, Status(), t->id + "\n5\nrequest").Value());
  EXPECT_EQ(SendRaw(*t, "\"5\"", B64(iv), box).status, 200);
  EXPECT_EQ(SendRaw(*t, "5", B64(iv), box).status, 409);
  // 409 and not invalid_seq: leading zeros are allowed in a text, and "005" is read as the number
  // 5, which has been taken.
  EXPECT_EQ(SendRaw(*t, "\"005\"", B64(iv), box).status, 409);
  // A box sealed for another number does not open under this one.
  EXPECT_EQ(Error(SendRaw(*t, "6", B64(iv), box)), "invalid_box");
  // The failed try under 6 did not use that number up, so a proper request with it still passes.
  EXPECT_EQ(Send(*t, 6, Status()).status, 200);
}

// Finding a number free and marking it taken have to be one step. If two threads could both find 7
// free, more than one of these requests would pass.
TEST_F(SealTest, OneNumberSentManyTimesAtOncePassesOnce) {
  const std::optional<PageSession> s = Open();
  ASSERT_TRUE(s);
  const base::Bytes iv = crypto::RandomBytes(kIvBytes).Value();
  // Sealed once before the threads start, so that all eight send the same bytes and differ only in
  // when they arrive.
  const std::string box = B64(s->aead->Seal(iv, Status(), s->id + "\n7\nrequest").Value());
  std::atomic<int> passed{0};
  std::atomic<int> replayed{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      const int status = SendRaw(*s, "7", B64(iv), box).status;
      if (status == 200) ++passed;
      if (status == 409) ++replayed;
    });
  }
  for (std::thread& t : senders) t.join();
  // One passed and seven refused make up all eight, so no sender got any other status.
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(replayed.load(), 7);
}

TEST_F(SealTest, InnerCallsAreAnsweredByTheRouteTableAsUnsealed) {
  const std::optional<PageSession> s = Open();
  ASSERT_TRUE(s);
  std::uint64_t seq = 0;
  // Takes the next number at each call, so the cases below can be added to or reordered without
  // touching a number.
  const auto call = [&](const std::string& inner) { return Call(*s, ++seq, inner); };

  json::value a = call(Status());
  EXPECT_EQ(a.at("status").as_int64(), 200);
  EXPECT_EQ(a.at("body").at("link").as_string(), "connected");
  // The member is left out when there is nothing to carry, rather than sent as an empty object.
  EXPECT_EQ(a.as_object().if_contains("headers"), nullptr);

  // A refusal of the route travels inside; its headers come along.
  a = call(kStatus + "}");
  // The outer answer was 200, otherwise Call would have given null. Only the holder of the session
  // key can read that the call was refused.
  EXPECT_EQ(a.at("status").as_int64(), 401);
  EXPECT_EQ(a.at("body").at("error").as_string(), "missing_grant");
  EXPECT_EQ(a.at("headers").at("WWW-Authenticate").as_string(), "Bearer");
  a = call(kStatus + R"(,"authorization":"Bearer nonsense"})");
  EXPECT_EQ(a.at("body").at("error").as_string(), "invalid_grant");

  // The limiters count the outer sender: hello takes 10 at once.
  const std::string hello = R"({"method":"GET","path":"/lan/v1/hello?nonce=)" + nonce_ + "\"}";
  // No grant is needed for hello. The clock stands still, so the ten use up the whole allowance
  // and the eleventh is refused.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call(hello).at("status").as_int64(), 200);
  a = call(hello);
  EXPECT_EQ(a.at("status").as_int64(), 429);
  EXPECT_EQ(a.at("headers").at("Retry-After").as_string(), "1");
  test::PlainConnection conn(From("192.168.1.77"));
  // The same device asks again without a seal and finds its allowance spent, so both ways in draw
  // on one count.
  EXPECT_EQ(test::Serve(handler_, conn, "GET", "/lan/v1/hello?nonce=" + nonce_,
                        {{"Host", "192.168.1.20:47611"}})
                .status,
            429);

  // A body: "null" reaches the route as none, which its reader refuses; an empty answer is null.
  const std::string changed =
      R"({"method":"POST","path":"/lan/v1/changed","authorization":"Bearer )" + Grant() +
      "\",\"body\":";
  // `changed` ends right after "body":, so each use adds a value and the closing brace.
  a = call(changed + "null}");
  EXPECT_EQ(a.at("status").as_int64(), 400);
  EXPECT_EQ(a.at("body").at("error").as_string(), "invalid_body");
  a = call(changed + R"({"kinds":["orders"],"id":"p1"}})");
  EXPECT_EQ(a.at("status").as_int64(), 503);  // the body was taken; this bridge has no hub
  EXPECT_EQ(a.at("body").at("error").as_string(), "hub_unavailable");

  // The inner request's own refusals.
  struct Case {
    std::string inner;
    int status;
    std::string error;
  };
  // The method is compared exactly, so "get" is refused like "PUT", and a missing one counts as
  // not allowed. A missing path counts as one that may not be sealed. The seal's own two routes
  // are refused too, so a sealed request cannot hold another.
  const std::vector<Case> cases = {
      {"not json", 400, "invalid_inner"},
      {"[1]", 400, "invalid_inner"},
      {R"({"method":1,"path":"/lan/v1/status"})", 400, "invalid_inner"},
      {R"({"method":"GET","path":"/lan/v1/status","authorization":7})", 400, "invalid_inner"},
      {R"({"method":"PUT","path":"/lan/v1/status"})", 405, "method_not_allowed"},
      {R"({"method":"get","path":"/lan/v1/status"})", 405, "method_not_allowed"},
      {R"({"path":"/lan/v1/status"})", 405, "method_not_allowed"},
      {R"({"method":"POST","path":"/lan/v1/seal"})", 404, "not_sealable"},
      {R"({"method":"POST","path":"/lan/v1/sealed"})", 404, "not_sealable"},
      {R"({"method":"GET","path":"/ca.crt"})", 404, "not_sealable"},
      {R"({"method":"GET","path":"/lan/v1/./status"})", 404, "not_sealable"},
      {R"({"method":"GET"})", 404, "not_sealable"},
  };
  for (const Case& c : cases) {
    // These refusals come sealed, in an outer 200. They still use up their number, which is why
    // `call` gives each a new one.
    a = call(c.inner);
    ASSERT_TRUE(a.is_object()) << c.inner;
    EXPECT_EQ(a.at("status").as_int64(), c.status) << c.inner;
    EXPECT_EQ(a.at("body").at("error").as_string(), c.error) << c.inner;
    EXPECT_EQ(a.as_object().if_contains("headers"), nullptr);
  }
  // The message says why: a path that may not travel sealed, or one spelt otherwise than its one
  // spelling.
  const std::string not_sealable =
      "only the bridge's own calls under /lan/v1 are made through the seal; not the hub, the seal "
      "or the console";
  const std::string misspelt =
      "this path is not written as a sealed path must be: in each segment the characters A-Z a-z "
      "0-9 - . _ ~ ! $ & ' ( ) * + , ; = : @ stay as they are, and every other byte is written "
      "%XX with upper-case hex digits";
  // Both kinds share the status and the error code, so only the message tells them apart. "%2F" is
  // properly spelt but stands for a slash, so it belongs to the first kind.
  for (const auto& [path, message] : std::initializer_list<std::pair<std::string, std::string>>{
           {"/lan/v1/seal", not_sealable},
           {"/lan/v1/print/a%2Fb", not_sealable},
           {"/lan/v1/print/%6B", misspelt},
           {"/lan/v1/print/caf%c3%a9", misspelt}}) {
    a = call(R"({"method":"GET","path":")" + path + "\"}");
    EXPECT_EQ(a.at("status").as_int64(), 404) << path;
    EXPECT_EQ(a.at("body").at("error").as_string(), "not_sealable") << path;
    EXPECT_EQ(a.at("body").at("message").as_string(), message) << path;
  }
}

TEST_F(SealTest, AnswersThatAreNotJSONTravelAsText) {
  // The test puts its own handlers at paths that sealingOf lets through, so that their answers can
  // have a form it chooses.
  ApiTesting::Route(*api_, "/lan/v1/number", "GET", [](http::Request&) {
    return http::Response::With(200, "text/plain", "  two words\n");
  });
  ApiTesting::Route(*api_, "/lan/v1/documents", "GET",
                    [](http::Request&) { return http::Response::With(204, "text/plain", " \n"); });
  // What the inner request carries of the outer one.
  ApiTesting::Route(*api_, "/lan/v1/receipt", "POST", [](http::Request& req) {
    std::string seen;
    // Writes down all headers the route sees, then the sender and the body. The comparison below
    // therefore fails on a header too many as well as on a missing one.
    for (const http::Field& f : req.Header()) seen += f.name + "=" + f.value + ";";
    seen += req.Info().endpoints.remote_host + ";" + req.ReadBody(100).Value();
    return reply(201, [&](base::JsonWriter& w) { w.String(seen); });
  });
  const std::optional<PageSession> s = Open();
  ASSERT_TRUE(s);
  json::value a = Call(*s, 1, R"({"method":"GET","path":"/lan/v1/number"})");
  // Space is taken off at both ends and kept within: "  two words\n" arrives as "two words".
  EXPECT_EQ(a.at("body").as_string(), "two words");
  a = Call(*s, 2, R"({"method":"GET","path":"/lan/v1/documents"})");
  EXPECT_EQ(a.at("status").as_int64(), 204);
  // The answer was " \n". Nothing is left of it once trimmed, and an empty body travels as null,
  // not as an empty text.
  EXPECT_TRUE(a.at("body").is_null());
  a = Call(*s, 3,
           R"({"method":"POST","path":"/lan/v1/receipt","authorization":"","body": {"a" : 1}})");
  EXPECT_EQ(a.at("status").as_int64(), 201);
  // The empty authorization made no header at all. Host and sender are those of the outer request.
  // The body is passed on as written, with the space inside {"a" : 1} kept and the one before it
  // dropped, and is marked as JSON.
  EXPECT_EQ(a.at("body").as_string(),
            "Host=192.168.1.20:47611;Content-Type=application/json;192.168.1.77;{\"a\" : 1}");
}

TEST_F(SealTest, AGrantOutsideTheSealOverPlainHTTPIsRefused) {
  test::PlainConnection conn(From("192.168.1.77"));
  const http::Response res =
      test::Serve(handler_, conn, "GET", "/lan/v1/status",
                  {{"Host", "192.168.1.20:47611"}, {"Authorization", "Bearer " + Grant()}});
  // The grant is in order and passes inside a seal. It is the way it travelled that is refused,
  // and the error name tells a page so.
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Error(res), "grant_in_the_clear");
}

TEST_F(SealTest, SessionsEndIdleOrOld) {
  // Unproven: 30 seconds idle.
  std::optional<PageSession> s = Open();
  ASSERT_TRUE(s);
  clocks_.Advance(29s);
  // The outer 200 hides a 401 inside. The call still counts as use and restarts the 30 seconds,
  // but without a grant it does not lengthen them.
  EXPECT_EQ(Send(*s, 1, kStatus + "}").status, 200);  // no grant: stays unproven
  clocks_.Advance(30s);
  // 59 seconds after opening but exactly 30 after the last use: the idle time counts from the last
  // use, and the session is gone once the limit is reached, not only past it.
  EXPECT_EQ(Error(Send(*s, 2, Status())), "session_ended");
  EXPECT_EQ(Error(Send(*s, 2, Status())), "session_ended");

  // Proven by a grant that verified: 600 seconds idle.
  s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(Call(*s, 1, Status()).at("status").as_int64(), 200);
  clocks_.Advance(599s);
  // One second before the limit the session is still there, and this call starts the 600 seconds
  // again.
  EXPECT_EQ(Send(*s, 2, Status()).status, 200);
  clocks_.Advance(600s);
  EXPECT_EQ(Error(Send(*s, 3, Status())), "session_ended");

  // A box that does not open keeps nobody alive.
  s = Open();
  ASSERT_TRUE(s);
  clocks_.Advance(20s);
  // Well-formed, so it gets as far as the opening and fails there. Had it counted as use at 20
  // seconds, the request at 30 would still find the session.
  EXPECT_EQ(Error(SendRaw(*s, "1", B64(base::Bytes(12)), B64(base::Bytes(16)))), "invalid_box");
  clocks_.Advance(10s);
  EXPECT_EQ(Error(Send(*s, 1, Status())), "session_ended");

  // However busy, 24 hours.
  s = Open();
  ASSERT_TRUE(s);
  std::uint64_t seq = 0;
  // Leaves the session one second short of its whole life, with its last call 399 seconds back and
  // so well within the idle limit.
  ASSERT_NO_FATAL_FAILURE(KeepBusy(*s, seq, 24h - 1s));
  EXPECT_EQ(Send(*s, ++seq, Status()).status, 200);
  clocks_.Advance(1s);
  // The last use was one second ago, so only the limit of 24 hours since the opening can have
  // ended the session.
  EXPECT_EQ(Error(Send(*s, ++seq, Status())), "session_ended");
}

// The idle and whole-life ends are elapsed time: a step of the wall clock neither ends a session
// nor keeps one alive, and the grant, whose expiry is two days off, still proves it.
TEST_F(SealTest, SessionsEndByElapsedTimeWhenTheWallClockIsStepped) {
  struct Case {
    const char* name;
    base::Duration step;
    base::Duration idle;  // after the step
    bool proven;
    bool open;
  };
  // An age taken from the wall clock would get these wrong. An hour forward with no idle time
  // would look like 3600 seconds, past either idle limit; an hour back with 30 seconds idle would
  // look negative and keep the session open. The rows lie on and just under the limits of 30 and
  // 600 seconds.
  const Case cases[] = {
      {"set forward an hour", 1h, 0s, false, true},
      {"set forward an hour, 29 s idle", 1h, 29s, false, true},
      {"set back an hour, 30 s idle", -1h, 30s, false, false},
      {"proven, set forward an hour, 599 s idle", 1h, 599s, true, true},
      {"proven, set back an hour, 600 s idle", -1h, 600s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PageSession> s = Open();
    ASSERT_TRUE(s);
    std::uint64_t seq = 0;
    // An unproven case sends nothing before the step, so its idle time counts from the opening.
    if (c.proven) {
      ASSERT_EQ(Call(*s, ++seq, Status()).at("status").as_int64(), 200);
    }
    clocks_.StepWall(c.step);
    clocks_.Advance(c.idle);
    // The grant is signed here, after the step, from the clock the bridge now reads. A refusal
    // therefore cannot come from its expiry.
    const http::Response res = Send(*s, ++seq, Status());
    EXPECT_EQ(res.status, c.open ? 200 : 410) << res.body;  // 410: "session_ended"
  }
  // A busy session ends 24 hours after it was opened, a wall clock set back or not.
  std::optional<PageSession> s = Open();
  ASSERT_TRUE(s);
  std::uint64_t seq = 0;
  ASSERT_NO_FATAL_FAILURE(KeepBusy(*s, seq, 24h - 1s));
  clocks_.StepWall(-1h);
  EXPECT_EQ(Send(*s, ++seq, Status()).status, 200);
  clocks_.Advance(1s);
  EXPECT_EQ(Send(*s, ++seq, Status()).status, 410);
}

TEST_F(SealTest, TheTableHoldsFourPerHost32UnprovenAnd256InAll) {
  // A fifth seal from one device evicts its least recently used session.
  std::vector<PageSession> mine;
  // The second between opens gives each session a different time of last use, so it is certain
  // which one is evicted.
  for (int i = 0; i < 4; ++i) {
    mine.push_back(Open("192.168.2.1").value());
    clocks_.Advance(1s);
  }
  EXPECT_EQ(Send(mine[0], 1, kStatus + "}").status, 200);  // mine[1] is now the oldest in use
  // The device already has four, so this fifth one evicts mine[1] and becomes mine[4].
  mine.push_back(Open("192.168.2.1").value());
  EXPECT_EQ(Error(Send(mine[1], 1, kStatus + "}")), "session_ended");
  for (int i : {0, 2, 3, 4}) EXPECT_EQ(Send(mine[i], 2, kStatus + "}").status, 200) << i;

  // 32 unproven in all: the 33rd evicts the least recently used unproven one, wherever from.
  // The four above wait unproven too; prove three of them so that 29 others fill the 32.
  for (int i : {2, 3, 4}) EXPECT_EQ(Call(mine[i], 3, Status()).at("status").as_int64(), 200);
  clocks_.Advance(1s);
  std::vector<PageSession> others;
  // Each comes from a device of its own, so neither the limit of four per device nor the seal
  // limiter has a part in this. The 32 steps of 100 ms make 3.2 seconds, far too little for an
  // unproven session to idle out.
  for (int i = 0; i < 32; ++i) {
    others.push_back(Open("192.168.3." + std::to_string(i)).value());
    clocks_.Advance(100ms);
  }
  // The 32nd other found 31 others and mine[0] waiting; mine[0] was used least recently.
  EXPECT_EQ(Error(Send(mine[0], 5, kStatus + "}")), "session_ended");
  // Using others[0] makes others[1] the least recently used, and so the one the next open evicts.
  EXPECT_EQ(Send(others[0], 1, kStatus + "}").status, 200);
  others.push_back(Open("192.168.3.200").value());
  EXPECT_EQ(Error(Send(others[1], 1, kStatus + "}")), "session_ended");
  // The three proven sessions had been used less recently than the later ones, yet they are still
  // there: only unproven ones give way to the limit of 32.
  for (int i : {2, 3, 4}) EXPECT_EQ(Send(mine[i], 4, Status()).status, 200) << i;
}

TEST_F(SealTest, AFullTableOfProvenSessionsRefusesANewOne) {
  for (int host = 0; host < 64; ++host) {
    for (int i = 0; i < 4; ++i) {
      const std::optional<PageSession> s = Open("10.0." + std::to_string(host) + ".1");
      ASSERT_TRUE(s) << host << " " << i;
      // Proving each session at once keeps the unproven count at one or less, so the limit of 32
      // does not evict anything while the 64 times 4 = 256 places fill.
      ASSERT_EQ(Call(*s, 1, Status()).at("status").as_int64(), 200);
    }
  }
  crypto::KeyPtr page = crypto::NewP256Key().Value();
  // From a device that holds no session yet, so there is none of its own to give way. Proven
  // sessions of other devices are not evicted for it, and the answer is a refusal.
  const http::Response res = Post(
      "/lan/v1/seal", SealBody(B64(crypto::P256Point(page.get()).Value()), nonce_), "10.1.0.1");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.headers.Get("Retry-After"), "60");
  EXPECT_EQ(res.body,
            "{\"error\":\"too_many_sessions\",\"message\":\"the bridge holds as many sealed "
            "sessions as it can; try again in a minute\"}\n");
  // A host that holds 4 still makes room among its own.
  EXPECT_TRUE(Open("10.0.7.1"));
  // Once proven ones idle out, there is room again.
  clocks_.Advance(600s);
  // The same device that was refused above gets a session, now that the 600 seconds of idle time
  // have ended the proven ones.
  EXPECT_TRUE(Open("10.1.0.1"));
}

}  // namespace
}  // namespace quarnel::lan
