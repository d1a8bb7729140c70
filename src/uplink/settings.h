// Where the server link keeps what it must find again after a restart: the store's settings,
// seen through the small roles the link needs. `StoreRoles` (store_roles.h) gives the store in
// every role; tests may give their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "store/intents.h"
#include "store/settings.h"

namespace quarnel::uplink {

using Bytes = base::Bytes;
using SettingsMap = store::SettingMap;

class Settings {
 public:
  virtual ~Settings() = default;
  // One setting's value; none when no row has that name (an empty value is found, empty).
  virtual base::Result<std::optional<Bytes>> Setting(const base::Context& ctx,
                                                     std::string_view name) = 0;
  // Writes every entry in one transaction.
  virtual base::Status SetSettings(const base::Context& ctx, const SettingsMap& values) = 0;
};

// Roles of the store that the pairing uses besides `Settings` when it is given them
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
