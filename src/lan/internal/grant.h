// The pages' grants: the LAN keys taken from the server's secret, and reading a grant that the
// server signed with them. `Access::Granted` (access.h) answers the refusals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"

namespace quarnel::lan {

// The grant's expiry has passed ("the LAN grant has ended; the server gives a new one").
extern const base::Error ErrGrantEnded;

// The LAN keys of a secret: the one key the LAN secret's rule gives (internal/lan_secret.h), or
// none.
std::vector<base::Bytes> grantKeys(std::string_view secret);

struct GrantClaims {
  std::string staff;
  std::vector<std::string> channels;
  bool write = false;
};

// The grant's claims, checked in order: signed with one of `keys`, readable, for the audience
// "quarnel-lan", for `bridge_id`, not ended at `now`, naming 1 to 16 channels of 1 to 64 bytes.
base::Result<GrantClaims> readGrant(std::string_view grant, const std::vector<base::Bytes>& keys,
                                    std::string_view bridge_id, base::WallTime now);

}  // namespace quarnel::lan
