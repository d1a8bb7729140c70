// The bodies of the commands `pair` and `pairing-from-installer`.
//
// `PairWith` opens the data directory and the store as start-up does, pairs through the server
// link and closes the store again; a data directory it made for a pairing that failed is
// removed. It holds the data directory's lock meanwhile (data_dir_lock.h); while a bridge runs
// on the directory, it pairs only a bridge that has no pairing yet (which then reads it by
// itself), and refuses over a pairing the running bridge holds. `PairingFromInstallerName` reads the shop's address and pairing code out of the
// installer's file name. Neither keeps state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "uplink/identity.h"

namespace quarnel::app {

struct PairResult {
  base::Result<uplink::Identity> identity;
  // Receipts written to the export file (also when the pairing failed after the export).
  std::int64_t exported = 0;
  // The export file, only when `exported` is above 0.
  std::string export_path;
};

// Pairs the bridge of `data_dir` with the shop at `address` by `code`. With `export_unsent`,
// receipts printed offline that never reached the server are first written to
// "unsent-receipts-<UTC time>.json" in the data directory.
PairResult PairWith(const base::Context& ctx, const std::string& data_dir,
                    const std::string& address, const std::string& code, bool export_unsent,
                    base::WallNowFn now = base::WallNow());

// "unsent-receipts-20261214T134451Z.json" for that time (in UTC).
std::string exportName(base::WallTime at);

struct InstallerPairing {
  std::string address;  // "https://" and the host in lower case, with its port when named
  std::string code;     // in upper case
};

// The address and code in a file name such as "Setup--Shop.Example:8443--abcd-efgh-jklm (2).exe"
// (a path is cut to its last part first); none when the name holds none.
std::optional<InstallerPairing> PairingFromInstallerName(std::string_view argument);

}  // namespace quarnel::app
