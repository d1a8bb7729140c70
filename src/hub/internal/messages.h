// The JSON texts the hub's node sends to pages (docs/hub-protocol.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hub/internal/codes.h"

namespace quarnel::hub {

// {"push":{"disconnect":{"code":3001,"reason":"shutdown"}}}
std::string DisconnectPush(Disconnect d);
// {"push":{"channel":"shop","pub":{"offset":7,"data":<data>}}}; `data` is JSON.
std::string PublicationPush(std::string_view channel, std::uint64_t offset, std::string_view data);
// {"id":3,"error":{"code":109,"message":"token expired"}}
std::string ErrorReply(std::uint64_t id, int code, std::string_view message);
// The server's ping, and the page's answer to it.
inline constexpr std::string_view kPing = "{}";

}  // namespace quarnel::hub
