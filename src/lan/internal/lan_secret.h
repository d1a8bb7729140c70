// The rule of the server's LAN secret, kept in one place for the two that read it: the keeper
// of the server's settings when a sync brings the secret, and the pages' API when it checks
// grants with it. The secret, trimmed, is decoded with the first Base64 form that takes it
// (standard with fill, standard without, URL-safe with, URL-safe without); that form alone
// decides. A pure function.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace quarnel::lan {

// The LAN key the secret gives; none when no form decodes it or it decodes to fewer than 32
// bytes.
std::optional<base::Bytes> LANKey(std::string_view secret);

}  // namespace quarnel::lan
