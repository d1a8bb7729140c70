// The rewrites that keep a page passed through the bridge tied to the bridge's address rather
// than the console's. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "console/upstream.h"

namespace quarnel::console {

// The host lower-cased, without a port that is the scheme's default.
std::string HostKey(std::string_view scheme, std::string_view host);

// A Location naming the console itself becomes its path, query and fragment alone; any other
// passes unchanged.
std::string RewriteLocation(std::string_view location, const Target& target);

// A Set-Cookie value without its Domain attributes.
std::string RewriteCookie(std::string_view set_cookie);

// A Referer that begins with the bridge's own origin (`own`) is moved onto the console's.
std::string RewriteReferer(std::string_view referer, std::string_view own, const Target& target);

}  // namespace quarnel::console
