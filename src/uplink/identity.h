// The stored pairing of this bridge with a shop.
//
// `LoadIdentity` reads it back from the store's settings, its secrets opened with the sealing
// helper; pairing.h writes it. A plain function without state; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "uplink/settings.h"

namespace quarnel::uplink {

// The stored pairing.
struct Identity {
  std::string origin;        // the server's base address ("api.origin")
  std::string bridge_id;     // "bridge.id"
  std::string name;          // "bridge.name"
  std::string device_token;  // the long-lived credential for the session route ("bridge.token")
  Bytes private_key;         // Ed25519: the 32-byte seed, then the 32-byte public key
};

// The payload of the error `LoadIdentity` gives when the pairing is there but cannot be used:
// its text is "the stored pairing is incomplete or cannot be opened on this machine: " and the
// collected errors' texts, one per line; it wraps them.
struct UnreadablePairingError {
  base::Error err;
};

// The settings' keys of the identity.
inline constexpr char kOriginKey[] = "api.origin";
inline constexpr char kBridgeIDKey[] = "bridge.id";
inline constexpr char kBridgeNameKey[] = "bridge.name";
inline constexpr char kTokenKey[] = "bridge.token";
inline constexpr char kKeyKey[] = "bridge.key";

// The stored identity; none and no error when the bridge is not paired ("api.origin" missing).
base::Result<std::optional<Identity>> LoadIdentity(const base::Context& ctx,
                                                   store::Settings& settings);

}  // namespace quarnel::uplink
