// The pages' grants: the LAN keys taken from the server's secret, reading and checking a grant
// signed with them (audience, expiry), and the refusal a request without a good one gets.
#include "lan/internal/grant.h"

#include <boost/json/value.hpp>
#include <cmath>
#include <limits>

#include "base/json_read.h"
#include "base/trim_space.h"
#include "http/headers.h"
#include "lan/api.h"
#include "lan/internal/access.h"
#include "lan/internal/answer.h"
#include "lan/internal/lan_secret.h"
#include "lan/internal/sealed.h"
#include "token/token.h"

namespace quarnel::lan {

// Kept as one named value so that Granted can tell an ended grant from a bad one with base::Is;
// its text also becomes the message of the refusal.
const base::Error ErrGrantEnded("the LAN grant has ended; the server gives a new one");

namespace {

// Both limits are inclusive: 16 channels pass and 17 are refused.
constexpr std::size_t kMaxChannels = 16;
// Counted in bytes, not characters, so a name in Greek letters, two bytes each in UTF-8, can have
// 32 of them.
constexpr std::size_t kMaxChannelBytes = 64;
constexpr char kAudience[] = "quarnel-lan";

// The expiry as whole Unix seconds: a fractional one counts from its second.
std::int64_t seconds(const boost::json::value& exp) {
  // The value must be a number, which readGrant checks first; as_double throws on other kinds.
  if (exp.is_int64()) return exp.as_int64();
  // Boost.JSON's parser uses the unsigned kind for integers too large for int64, so these are held
  // at the maximum.
  if (exp.is_uint64()) return std::numeric_limits<std::int64_t>::max();
  const double d = std::floor(exp.as_double());
  // Casting a double outside the int64 range is undefined, so the value is clamped just inside
  // that range, whose end is about 9.22e18.
  if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// A token's audience may be one text or a list. In a list one match is enough, and entries that
// are not texts are skipped.
bool forUs(const boost::json::value* aud) {
  if (aud == nullptr) return false;
  if (aud->is_string()) return aud->as_string() == kAudience;
  if (!aud->is_array()) return false;
  for (const boost::json::value& v : aud->as_array()) {
    if (v.is_string() && v.as_string() == kAudience) return true;
  }
  return false;
}

}  // namespace

// Gives one key or none. Granted takes an empty list as a bridge that is not ready and answers
// 503.
std::vector<base::Bytes> grantKeys(std::string_view secret) {
  std::optional<base::Bytes> key = LANKey(secret);
  if (!key) return {};
  return {std::move(*key)};
}

base::Result<GrantClaims> readGrant(std::string_view grant, const std::vector<base::Bytes>& keys,
                                    std::string_view bridge_id, base::WallTime now) {
  // The signature comes first, so no claim is read from a token that was not signed with one of
  // the keys.
  base::Result<std::string> claims = token::Verify(grant, keys);
  if (!claims.Ok()) return base::Error("the LAN grant is not one the server made for this bridge");
  base::Result<boost::json::value> parsed = base::ParseJson(*claims);
  const base::Error unreadable("the LAN grant cannot be read");
  if (!parsed.Ok() || !parsed->is_object()) return unreadable;
  const boost::json::object& o = parsed->as_object();
  const boost::json::value* bid = o.if_contains("bid");
  const boost::json::value* exp = o.if_contains("exp");
  // Null is treated like a missing claim and falls through to the later checks; another wrong type
  // makes the grant unreadable.
  if (bid != nullptr && !bid->is_string() && !bid->is_null()) return unreadable;
  if (exp != nullptr && !exp->is_number() && !exp->is_null()) return unreadable;

  if (!forUs(o.if_contains("aud"))) return base::Error("the token is not a LAN grant");
  const std::string_view bid_text =
      bid != nullptr && bid->is_string() ? std::string_view(bid->as_string()) : "";
  // Without the test for an empty id, a bridge that has none would accept a grant whose bid is
  // missing or empty.
  if (bridge_id.empty() || bid_text != bridge_id) {
    return base::Error("the LAN grant is for another bridge");
  }
  // A grant without an expiry has ended.
  if (token::Ended(now, exp != nullptr && exp->is_number() ? seconds(*exp) : 0)) {
    return ErrGrantEnded;
  }
  const boost::json::value* channels = o.if_contains("channels");
  if (channels == nullptr || !channels->is_array() || channels->as_array().empty() ||
      channels->as_array().size() > kMaxChannels) {
    return base::Error("the LAN grant names no channels");
  }
  GrantClaims out;
  for (const boost::json::value& c : channels->as_array()) {
    // One bad entry refuses the whole grant instead of being dropped, so the caller never gets a
    // shortened list.
    if (!c.is_string() || c.as_string().empty() || c.as_string().size() > kMaxChannelBytes) {
      return base::Error("the LAN grant names a channel that is not one");
    }
    out.channels.emplace_back(c.as_string());
  }
  if (const boost::json::value* sub = o.if_contains("sub"); sub != nullptr && sub->is_string()) {
    out.staff = std::string(sub->as_string());
  }
  const boost::json::value* write = o.if_contains("write");
  // Just the JSON value true allows writing; the text "true" reads as false and does not refuse
  // the grant.
  out.write = write != nullptr && write->is_bool() && write->as_bool();
  return out;
}

// Gives the claims, or nullopt with the refusal filled in. The order is fixed: a grant sent in the
// clear, no keys, no bearer grant, then what readGrant finds.
std::optional<GrantClaims> Access::Granted(const http::Request& req,
                                           http::Response& refusal) const {
  auto* sealed = dynamic_cast<SealedConnection*>(&req.Conn());
  const bool in_the_clear = !req.Info().tls && !ArrivedOnLoopback(req) && !Sealed(req);
  // Has also counts a header with an empty value, so even that is refused here and not as a
  // missing grant.
  if (req.Header().Has("Authorization") && in_the_clear) {
    refusal = problem(401, "grant_in_the_clear",
                      "a LAN grant is not taken over plain HTTP from the shop's network; send it "
                      "through the seal (POST /lan/v1/seal) or over HTTPS");
    return std::nullopt;
  }
  std::vector<base::Bytes> keys;
  {
    // The lock covers just the copy. The check then runs on its own keys, without holding up
    // others or seeing a change halfway.
    base::MutexLock lock(mu_);
    keys = keys_;
  }
  if (keys.empty()) {
    refusal = problem(503, "lan_not_ready",
                      "this bridge has not been given its LAN secret by the server yet");
    return std::nullopt;
  }
  const std::string& header = req.Header().Get("Authorization");
  const std::size_t space = header.find(' ');
  // Without a space the position is npos, so the whole header is the scheme. A tab does not split:
  // "Bearer\tabc" is one word and fails the comparison.
  const std::string_view scheme = std::string_view(header).substr(0, space);
  const std::string_view rest =
      space == std::string::npos ? "" : base::TrimSpace(std::string_view(header).substr(space + 1));
  if (!http::EqualFold(scheme, "Bearer") || rest.empty()) {
    refusal = problem(401, "missing_grant",
                      "this call needs the LAN grant: Authorization: Bearer <grant>");
    refusal.headers.Set("WWW-Authenticate", "Bearer");
    return std::nullopt;
  }
  base::Result<GrantClaims> grant = readGrant(rest, keys, bridge_id_, now_());
  if (!grant.Ok()) {
    // An ended grant has its own code, so a page can tell that it needs a new one.
    refusal = problem(401, base::Is(grant.Err(), ErrGrantEnded) ? "grant_expired" : "invalid_grant",
                      grant.Err().Text());
    refusal.headers.Set("WWW-Authenticate", "Bearer");
    return std::nullopt;
  }
  // Reached after every check has passed, so a refused grant does not prove the sealed session.
  if (sealed != nullptr) sealed->Prove();
  return std::move(*grant);
}

}  // namespace quarnel::lan
