// The server's settings for the shop's pages as this bridge keeps them: which console origins
// may use the bridge on the local network, and the LAN secret from which the pages' grants are
// checked. They arrive in the member "lan" of every sync answer, which the pages' side reads
// (the uplink hands it the member as it came), and are kept in the store (the secret sealed for
// this machine) so that the pages work after a restart with the server out of reach. The
// pairing writes them empty. Pure functions over the given settings; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "uplink/settings.h"

namespace quarnel::uplink {

struct LAN {
  std::string secret;                // Base64, as the server sent it ("secret")
  std::vector<std::string> origins;  // "origins"
  std::int64_t grant_seconds = 0;    // "grantSeconds"; stored and compared, used no further

  friend bool operator==(const LAN&, const LAN&) = default;
};

// The settings' keys.
inline constexpr char kLANSecretKey[] = "lan.secret";
inline constexpr char kLANOriginsKey[] = "lan.origins";
inline constexpr char kLANGrantSecondsKey[] = "lan.grantSeconds";

// The settings as stored: every failure gives empty settings with the error.
base::Result<LAN> LoadLAN(const base::Context& ctx, store::Settings& settings);

// The three keys and their values: the secret sealed (empty when it is empty), the origins as a
// JSON list ("[]" for none), the grant seconds in decimal. Fails when sealing fails.
base::Result<SettingsMap> lanSettings(const LAN& lan);

}  // namespace quarnel::uplink
