// Which calls may travel inside a sealed session: the bridge's own calls under "/lan/v1/",
// not the seal's routes, the hub's connection routes, the console, the root certificate or
// the front page. The path must be written in the escaping of docs/sealed-paths.md exactly.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::lan {

// Whether a path may travel sealed. kMisspelt: it names a call that may, in another escaping than
// its one spelling (such as "%6B" for "k", or lower-case hex digits).
enum class Sealing { kSealable, kMisspelt, kNotSealable };

// Whether `path` (path and query), as the inner request is made with it, may travel sealed.
Sealing sealingOf(std::string_view path);

// A path segment in the sealed paths' escaping: unreserved characters, sub-delimiters, ":" and
// "@" stay; every other byte becomes "%" and two upper-case hex digits.
std::string escapeSegment(std::string_view text);

}  // namespace quarnel::lan
