// The settings as the server link reads and writes them (`store::Settings`, which the store's
// settings facet implements), and the roles of the store that the pairing uses besides them.
// `StoreRoles` (store_roles.h) binds those roles to the store; tests may give their own.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "store/intents.h"
#include "store/settings.h"

namespace quarnel::uplink {

using Bytes = base::Bytes;
using SettingsMap = store::SettingMap;

// Roles of the store that the pairing uses besides the settings when it is given them
// (pairing.h's `PairingRoles`).
class UnsentReceiptsSource {
 public:
  virtual ~UnsentReceiptsSource() = default;
  // The "receipt.issued" intents that are not done, in the store's order.
  virtual base::Result<std::vector<store::Intent>> UnsentReceipts(const base::Context& ctx) = 0;
};
class PairingForgetter {
 public:
  virtual ~PairingForgetter() = default;
  // Stores `values` and forgets the old pairing's data in one transaction.
  virtual base::Status ForgetPairing(const base::Context& ctx, const SettingsMap& values) = 0;
};

}  // namespace quarnel::uplink
