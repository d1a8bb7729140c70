// The program's version, in one place for every part that names it: the command line, the
// status document, the server link and the HTTP client's user agent.
#pragma once

namespace quarnel::base {

inline constexpr char kVersion[] = "0.5.1";

}  // namespace quarnel::base
