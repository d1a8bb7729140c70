// The codes of the hub's client protocol (docs/hub-protocol.md): why a connection ended, and
// the error of a connect or refresh.
//
// Codes 3000 to 3499 ask the page to reconnect at once (after a short random wait); codes 3500
// to 3999 ask it to take a new token first, and so does the shutdown: the hub that comes back
// has a new key and refuses the earlier hub's tokens.
#pragma once

#include <string_view>

namespace quarnel::hub {

struct Disconnect {
  int code;
  std::string_view reason;
};

inline constexpr Disconnect kShutdown{3001, "shutdown"};
// The shutdown when the bridge says why its hub closes.
inline constexpr Disconnect kShutdownStop{3001, "shutdown: the bridge is stopping"};
inline constexpr Disconnect kShutdownRestart{3001, "shutdown: the bridge is restarting"};
inline constexpr Disconnect kNoPong{3002, "no pong"};
inline constexpr Disconnect kSlow{3003, "slow"};
inline constexpr Disconnect kConnectionLimit{3004, "connection limit"};
inline constexpr Disconnect kConnectTimeout{3005, "connect timeout"};
inline constexpr Disconnect kInvalidToken{3500, "invalid token"};
inline constexpr Disconnect kBadRequest{3501, "bad request"};
inline constexpr Disconnect kExpired{3502, "expired"};

// The error reply to a connect or refresh whose token has ended: take a new token.
inline constexpr int kTokenExpiredCode = 109;
inline constexpr std::string_view kTokenExpiredText = "token expired";

}  // namespace quarnel::hub
