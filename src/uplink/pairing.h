// Pairing this bridge with a shop.
//
// `PairWith` exchanges a pairing code with the shop's server for a new identity and stores it,
// its secrets sealed for this machine, forgetting everything that belonged to an earlier
// pairing. Offline receipts that never reached the server block a new pairing unless they are
// first written to an export file. It keeps no state; the store orders it against a running
// bridge in another process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "uplink/identity.h"
#include "uplink/settings.h"

namespace quarnel::uplink {

// The payload of the error `PairWith` gives while offline receipts wait to reach the server
// and no export was asked for. The text speaks to the person pairing.
struct UnsentReceiptsError {
  std::int64_t count = 0;
};
std::string UnsentReceiptsText(std::int64_t count);

// Where `PairWith` keeps the pairing: the settings, and the optional roles it uses when given
// (the store gives both).
struct PairingRoles {
  store::Settings& settings;
  // The receipts not yet sent, which guard a new pairing; absent: none do.
  UnsentReceiptsSource* unsent = nullptr;
  // Stores the pairing and forgets the old one's data in one transaction; absent: the settings
  // are written in one call, and nothing else is forgotten.
  PairingForgetter* forgetter = nullptr;
  // The settings of the bridge's other parts that a new pairing empties, written with it (the
  // public name's, but for its ACME account).
  SettingsMap forget{};
};

// What `PairWith` gives: the identity or the error, and the number of receipts written to the
// export (0 when none were), also when the pairing failed after the export.
struct PairOutcome {
  base::Result<Identity> identity;
  std::int64_t exported = 0;
};

// Pairs with the shop at `address` by `code`. While unsent receipts wait, an empty
// `export_path` refuses with `UnsentReceiptsError`; a path gets them written to that new file
// first. `version` and `platform` are sent to the server.
PairOutcome PairWith(const base::Context& ctx, const PairingRoles& roles,
                     const std::string& address, const std::string& code,
                     const std::string& version, const std::string& platform,
                     const std::string& export_path);

// Writes the unsent receipts to `path` as a new file (it must not exist yet), mode 0600,
// flushed to disk: {"kind": "receipt.issued", "receipts": [...]}, indented by two blanks,
// "<", ">" and "&" as they are, and one line feed at the end.
base::Status exportReceipts(const std::string& path, const std::vector<store::Intent>& receipts);

}  // namespace quarnel::uplink
