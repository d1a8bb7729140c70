#include "publicname/internal/jws.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/run_program.h"
#include "crypto/x509.h"

namespace quarnel::publicname::internal {
namespace {

constexpr const char* kKeyPem = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgu0BvPmtwMsOpol+9
PxkUlZilG7H+y45pHzjt6QzZpxqhRANCAATwW9aAI1q/SPHksRnsRAMLdSYCfZld
L7Y0jwMFVK/xr/btWhsNYwecdjNvLqfNnderaNurOMoFr3gpVdirOs57
-----END PRIVATE KEY-----
)";

crypto::KeyPtr fixedKey() {
  BIO* bio = BIO_new_mem_buf(kKeyPem, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return crypto::KeyPtr(key);
}

std::string decoded(const boost::json::value& jws, const char* member) {
  const auto bytes =
      base::Base64Decode(std::string(jws.at(member).as_string()), base::Base64::kUrlRaw);
  EXPECT_TRUE(bytes.Ok());
  return bytes.Ok() ? std::string(bytes->begin(), bytes->end()) : "";
}

TEST(JwsTest, TheSignedRequestOfAFixedKeyAndNonce) {
  crypto::KeyPtr key = fixedKey();
  ASSERT_NE(key, nullptr);
  auto j = jwk(key.get());
  ASSERT_TRUE(j.Ok());
  EXPECT_EQ(*j, R"({"crv":"P-256","kty":"EC","x":"8FvWgCNav0jx5LEZ7EQDC3UmAn2ZXS-2NI8DBVSv8a8",)"
                R"("y":"9u1aGw1jB5x2M28up82d16to26s4ygWveClV2Ks6zns"})");

  auto signed_request = signedRequest(key.get(), "", "nonce-1", "https://acme.test/new-account",
                                      R"({"termsOfServiceAgreed":true})");
  ASSERT_TRUE(signed_request.Ok());
  const boost::json::value jws = boost::json::parse(*signed_request);
  EXPECT_EQ(decoded(jws, "protected"),
            R"({"alg":"ES256","jwk":)" + *j +
                R"(,"nonce":"nonce-1","url":"https://acme.test/new-account"})");
  EXPECT_EQ(decoded(jws, "payload"), R"({"termsOfServiceAgreed":true})");
  EXPECT_EQ(decoded(jws, "signature").size(), 64u);

  // With the account's address the key is named, and a POST-as-GET has an empty payload.
  auto by_kid = signedRequest(key.get(), "https://acme.test/acct/1", "nonce-2",
                              "https://acme.test/order/1", "");
  ASSERT_TRUE(by_kid.Ok());
  const boost::json::value get = boost::json::parse(*by_kid);
  EXPECT_EQ(decoded(get, "protected"),
            R"({"alg":"ES256","kid":"https://acme.test/acct/1","nonce":"nonce-2",)"
            R"("url":"https://acme.test/order/1"})");
  EXPECT_EQ(std::string(get.at("payload").as_string()), "");

  auto print = thumbprint(key.get());
  auto value = dns01Value(key.get(), "token-abc_123");
  ASSERT_TRUE(print.Ok() && value.Ok());
  auto checked = base::RunProgram(
      base::Context::Background(), "/usr/bin/python3",
      {QUARNEL_JWS_CHECK, kKeyPem, *signed_request, *print, "token-abc_123", *value});
  ASSERT_TRUE(checked.Ok()) << checked.Err().Text();
  EXPECT_EQ(checked->output, "ok\n");
}

}  // namespace
}  // namespace quarnel::publicname::internal
