// The server's settings for the shop's pages: which console origins may use the bridge on the
// local network, and the LAN secret from which the pages' grants are checked. They arrive in
// the member "lan" of every sync answer and are kept in the store (the secret sealed for this
// machine) so that the pages work after a restart with the server out of reach.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "uplink/settings.h"

namespace quarnel::uplink {

struct LAN {
  std::string secret;                // Base64, as the server sent it ("secret")
  std::vector<std::string> origins;  // "origins"
  std::int64_t grant_seconds = 0;    // "grantSeconds"; stored and compared, used no further
  std::string problem;               // why the member could not be used; never sent
  bool origins_absent = false;       // the member had no "origins" (absent or null)

  friend bool operator==(const LAN&, const LAN&) = default;
};

// The settings' keys.
inline constexpr char kLANSecretKey[] = "lan.secret";
inline constexpr char kLANOriginsKey[] = "lan.origins";
inline constexpr char kLANGrantSecondsKey[] = "lan.grantSeconds";

// Whether a secret, trimmed, decodes as Base64 to at least 32 bytes. The alphabets are tried
// in the order standard with fill, standard without, URL-safe with, URL-safe without; the first
// that decodes decides.
bool usableSecret(std::string_view secret);

// Reads the member "lan" of a sync answer (its JSON text; the caller handles absent and null).
// Never fails: what makes the member unusable is put in `problem`.
LAN readLAN(std::string_view member);

// The settings as stored: every failure gives empty settings with the error.
base::Result<LAN> LoadLAN(const base::Context& ctx, Settings& settings);

// The three keys and their values: the secret sealed (empty when it is empty), the origins as a
// JSON list ("[]" for none), the grant seconds in decimal. Fails when sealing fails.
base::Result<SettingsMap> lanSettings(const LAN& lan);

// What the uplink remembers between syncs about the member "lan".
struct LANSilence {
  std::string said;       // the last problem logged, or "absent" after an answer without one
  bool unstored = false;  // a storing failure was logged and no store has succeeded since
};

// Takes each sync's member "lan" (none when the answer had none): a problem or a missing
// member is logged once until it changes and changes nothing; usable settings that differ
// from `held` (secret, grant seconds, or the origins in order; absent origins keep the held
// ones) are stored in one write when `settings` is given, become `held` and are handed to
// `on_lan` (when given). When storing fails, `on_lan` still gets them but `held` stays as it
// was, so the next sync stores and hands them on again.
void takeLAN(const base::Context& ctx, const std::optional<LAN>& member, LAN& held,
             LANSilence& silence, Settings* settings, const std::function<void(const LAN&)>& on_lan,
             const base::Logger& log);

}  // namespace quarnel::uplink
