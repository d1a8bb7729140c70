// Replacing the LAN keys and the allowed origins together when the server's settings change, the
// origins trimmed and lowered, and whether the pages can be served yet.
#include "lan/internal/access.h"

#include "base/trim_space.h"
#include "lan/internal/text.h"

namespace quarnel::lan {

void Access::Set(std::string_view secret, const std::vector<std::string>& origins) {
  std::vector<base::Bytes> keys = grantKeys(secret);
  if (keys.empty() && !base::TrimSpace(secret).empty()) {
    log_.Error(
        "the server's LAN secret is too short to be used; pages cannot use this bridge until it "
        "is replaced");
  }
  std::vector<std::string> set;
  for (const std::string& origin : origins) {
    std::string_view o = base::TrimSpace(origin);
    while (!o.empty() && o.back() == '/') o.remove_suffix(1);
    if (!o.empty()) set.push_back(Lower(o));
  }
  base::MutexLock lock(mu_);
  keys_ = std::move(keys);
  origins_ = std::move(set);
}

bool Access::Ready() const {
  base::MutexLock lock(mu_);
  return !keys_.empty();
}

}  // namespace quarnel::lan
