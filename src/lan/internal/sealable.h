// Which calls may travel inside a sealed session: the bridge's own calls under "/lan/v1/",
// not the seal's routes, the hub's connection routes, the console, the root certificate or
// the front page. The path must be written in the escaping of docs/sealed-paths.md exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarnel::lan {

// The request target the inner request is made with (path and query), or none when the path
// may not travel sealed.
std::optional<std::string> sealablePath(std::string_view path);

// A path segment in the sealed paths' escaping: unreserved characters, sub-delimiters, ":" and
// "@" stay; every other byte becomes "%" and two upper-case hex digits.
std::string escapeSegment(std::string_view text);

}  // namespace quarnel::lan
