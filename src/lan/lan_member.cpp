// Reading the sync answer's "lan" member into the pages' settings by the reading rule of the
// server's answers.
#include "lan/internal/lan_member.h"

#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "lan/internal/lan_secret.h"

namespace quarnel::lan {
namespace {

constexpr char kNoSecret[] = "it brings no secret of 32 bytes in base64";

// The member's value; null when it is absent or JSON null.
const boost::json::value* given(const boost::json::object& o, std::string_view key) {
  const boost::json::value* value = o.if_contains(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Fills `out` member by member and stops at the first of the wrong type, so after an error `out`
// may be half filled and must not be used. An absent or null member is no error: `secret_given`
// stays false, `origins_absent` is set, and `grant_seconds` keeps the value it had.
base::Status readMembers(const boost::json::value& value, LANMember& out, bool& secret_given) {
  if (!value.is_object()) return base::Error("lan is not an object");
  const boost::json::object& o = value.get_object();
  if (const boost::json::value* secret = given(o, "secret")) {
    if (!secret->is_string()) return base::Error("lan.secret is not text");
    out.settings.secret = std::string(secret->get_string());
    secret_given = true;
  }
  if (const boost::json::value* origins = given(o, "origins")) {
    if (!origins->is_array()) return base::Error("lan.origins is not a list");
    for (const boost::json::value& item : origins->get_array()) {
      if (item.is_null()) {
        out.settings.origins.emplace_back();  // null leaves the element empty, as for any text
      } else if (item.is_string()) {
        out.settings.origins.emplace_back(item.get_string());
      } else {
        return base::Error("lan.origins is not a list of texts");
      }
    }
  } else {
    // An empty list does not come here: `[]` leaves `origins` empty with the flag unset, so the
    // two cases stay apart.
    out.origins_absent = true;
  }
  if (const boost::json::value* grant = given(o, "grantSeconds")) {
    if (!base::WholeNumber(*grant, out.settings.grant_seconds)) {
      return base::Error("lan.grantSeconds is not a whole number");
    }
  }
  return {};
}

}  // namespace

LANMember readLAN(std::string_view member) {
  LANMember read;
  bool secret_given = false;
  base::Result<boost::json::value> value = base::ParseJson(member);
  const base::Status decoded =
      value.Ok() ? readMembers(*value, read, secret_given) : value.AsStatus();
  // A second, fresh value carries the problem, so that no member read before the failure goes out
  // with it.
  LANMember unusable;
  if (!decoded.Ok()) {
    unusable.problem = "it is not what the bridge expects: " + decoded.Text();
    return unusable;
  }
  // The key is decoded only to test the secret; `settings.secret` keeps the text as it came. An
  // absent secret, one in no Base64 form and one of 31 bytes all end here, while one longer than
  // 32 bytes passes.
  if (!secret_given || !LANKey(read.settings.secret)) {
    unusable.problem = kNoSecret;
    return unusable;
  }
  return read;
}

}  // namespace quarnel::lan
