// The product's name and the program's version, in one place for every part that names them:
// the command line, the status document, the server link, the HTTP client's user agent, the
// pages' front page and the tray.
#pragma once

namespace quarnel::base {

inline constexpr char kProduct[] = "Quarnel";
inline constexpr char kVersion[] = "0.5.1";

}  // namespace quarnel::base
