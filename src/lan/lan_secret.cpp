// The LAN key from the server's secret: trimmed and decoded with the first Base64 form that takes
// it.
#include "lan/internal/lan_secret.h"

#include "base/base64.h"
#include "base/trim_space.h"

namespace quarnel::lan {

namespace {

constexpr std::size_t kMinKey = 32;

}  // namespace

std::optional<base::Bytes> LANKey(std::string_view secret) {
  const std::string_view trimmed = base::TrimSpace(secret);
  for (const auto form :
       {base::Base64::kStd, base::Base64::kStdRaw, base::Base64::kUrl, base::Base64::kUrlRaw}) {
    base::Result<base::Bytes> key = base::Base64Decode(trimmed, form);
    if (!key.Ok()) continue;
    if (key->size() < kMinKey) return std::nullopt;
    return std::move(*key);
  }
  return std::nullopt;
}

}  // namespace quarnel::lan
