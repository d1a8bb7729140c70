// The server's base address as the bridge accepts it, and the escaping of the parts that the
// API's routes put into a request's path and query.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarnel::uplink {

// The normalised text of a server address ("https://shop.example", "http://127.0.0.1:8080/x"):
// blanks trimmed, "https://" put in front when there is no "://", trailing "/" cut, the scheme
// in lower case. Only "https" is taken for a host on the network; "http" only for a loopback
// host (127.0.0.0/8, ::1, "localhost"), since the pairing code and every token would cross the
// network in the clear. An address with a user, a query or a fragment is refused too.
base::Result<std::string> normalizeOrigin(std::string_view origin);

// `value` escaped as one path segment: every byte but the unreserved ones (letters, digits,
// "-", ".", "_", "~") as %XX, "/" included; a segment "." or ".." is escaped whole so that no
// client folds it away.
std::string pathSegment(std::string_view value);

// `value` escaped as a form value: a blank as "+", every byte but the unreserved ones as %XX.
std::string formValue(std::string_view value);

// "?k1=v1&k2=v2" with the keys in alphabetical order and the values as form values; "" when
// there are none.
std::string query(std::vector<std::pair<std::string, std::string>> params);

}  // namespace quarnel::uplink
