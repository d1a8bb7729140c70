// Signing and verifying tokens: the fixed head, the claims as JSON, the HMAC-SHA256 tried with
// every key, and whether a token's expiry has passed.
#include "token/token.h"

#include <boost/json/value.hpp>

#include "base/base64.h"
#include "base/json_read.h"
#include "crypto/hmac.h"
#include "crypto/same_bytes.h"

namespace quarnel::token {

const base::Error ErrNotSigned("the token is not a signed token");
const base::Error ErrNotHS256("the token is not signed with HS256");
const base::Error ErrBadSignature("the token's signature is wrong");

namespace {

constexpr auto kForm = base::Base64::kUrlRaw;
constexpr auto kLeeway = std::chrono::seconds(60);

// The head is the same for every token; encoded once.
const std::string& head() {
  static const std::string kHead = base::Base64Encode(R"({"alg":"HS256","typ":"JWT"})", kForm);
  return kHead;
}

base::Result<std::string> decodeText(std::string_view part) {
  QUARNEL_ASSIGN_OR_RETURN(Bytes bytes, base::Base64Decode(part, kForm));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string Sign(const Bytes& key, const Claims& claims) {
  base::JsonWriter w;
  claims(w);
  std::string signed_text = head() + "." + base::Base64Encode(w.Text(), kForm);
  const Bytes signature = crypto::HmacSha256(key, signed_text);
  return signed_text + "." + base::Base64Encode(signature, kForm);
}

base::Result<std::string> Verify(std::string_view token, const std::vector<Bytes>& keys) {
  if (token.size() > kMaxLength) return ErrNotSigned;
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return ErrNotSigned;
  }
  const std::string_view head_part = token.substr(0, first);
  const std::string_view claims_part = token.substr(first + 1, second - first - 1);
  const std::string_view signature_part = token.substr(second + 1);

  base::Result<std::string> head_text = decodeText(head_part);
  if (!head_text.Ok()) return ErrNotSigned;
  base::Result<boost::json::value> head_json = base::ParseJson(*head_text);
  if (!head_json.Ok() || !head_json->is_object()) return ErrNotSigned;
  const boost::json::value* alg = head_json->as_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "HS256") return ErrNotHS256;

  base::Result<Bytes> signature = base::Base64Decode(signature_part, kForm);
  if (!signature.Ok()) return ErrNotSigned;
  const std::string_view signed_text = token.substr(0, second);
  // Every key is tried, so the time taken does not tell which one matched.
  bool matched = false;
  for (const Bytes& key : keys) {
    if (key.empty()) continue;
    const Bytes expected = crypto::HmacSha256(key, signed_text);
    // No HMAC (OpenSSL could not make one) matches nothing, not even an empty signature.
    matched = matched || (!expected.empty() && crypto::SameBytes(expected, *signature));
  }
  if (!matched) return ErrBadSignature;

  base::Result<std::string> claims = decodeText(claims_part);
  if (!claims.Ok() || !base::ParseJson(*claims).Ok()) return ErrNotSigned;
  return claims;
}

bool Ended(base::WallTime now, std::int64_t exp) {
  if (exp <= 0) return true;
  const auto then = std::chrono::floor<std::chrono::seconds>(now - kLeeway);
  return exp <= then.time_since_epoch().count();
}

}  // namespace quarnel::token
