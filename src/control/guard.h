// The guard in front of every route of the control channel.
//
// A request passes only when it carries a non-empty X-Quarnel-Control (equal to the token,
// compared in constant time, when the server has one), no Origin (so no web page can drive
// the channel through a browser), and a Host that is the listener's own address byte for byte
// (so no name that a page could rebind to 127.0.0.1 will do).
#pragma once

#include <string_view>

#include "http/headers.h"

namespace quarnel::control {

inline constexpr char kControlHeader[] = "X-Quarnel-Control";

bool guardPasses(const http::Headers& headers, std::string_view token,
                 std::string_view listener_address);

}  // namespace quarnel::control
