// Secrets bound to this machine, and folders closed to other accounts.
//
// `Seal` turns bytes into a sealed box that `Open` gives back on this machine only: every
// secret the bridge keeps in its database goes through it. On Linux a box is AES-256-GCM under
// the machine key, a random 32-byte file kept outside the data directory (by default
// /etc/quarnel/machine.key, mode 0600, made by the first `Seal`; the environment variable
// QUARNEL_MACHINE_KEY names another file, for tests). A box made under another key does not
// open. The box has no framing of the bridge's own: callers store it as opaque bytes.
//
// `RestrictDir` closes an existing folder to every account but the one the bridge runs as
// (the system's own) and the administrators: on Linux, owner the running account, mode 0700.
//
// No state: every function may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::secret {

// The sealed form of `plain` (an empty input is sealed too); errors read "seal: <cause>".
base::Result<std::vector<std::uint8_t>> Seal(const std::vector<std::uint8_t>& plain);

// The bytes `Seal` sealed on this machine; errors read "open: <cause>", with no partial output.
base::Result<std::vector<std::uint8_t>> Open(const std::vector<std::uint8_t>& sealed);

// Gives the folder at `path`, which must exist, to the running account alone (and the
// administrators). The platform's error is returned as it is.
base::Status RestrictDir(const std::string& path);

}  // namespace quarnel::secret
