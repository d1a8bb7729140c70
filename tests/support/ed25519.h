// For tests that check what the bridge signs: plain Ed25519 (no pre-hash, no context).
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace quarnel::testing {

// Whether `signature` signs `text` under the 32-byte Ed25519 `public_key`.
bool Ed25519Signs(const base::Bytes& public_key, std::string_view text,
                  const base::Bytes& signature);

}  // namespace quarnel::testing
