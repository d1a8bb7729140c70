// For tests that check what the bridge signs (plain Ed25519: no pre-hash, no context) and that
// need a pairing key of their own.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace quarnel::testing {

// Whether `signature` signs `text` under the 32-byte Ed25519 `public_key`.
bool Ed25519Signs(const base::Bytes& public_key, std::string_view text,
                  const base::Bytes& signature);

// A new pairing key in its 64-byte form: the seed, then its public half.
base::Bytes NewPairingKey();

}  // namespace quarnel::testing
