// The store's settings by name (table setting), and forgetting a pairing.
//
// Thread-safety and lifetime: as every facet's (facet.h).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/common.h"
#include "store/facet.h"

namespace quarnel::store {

// Settings by name ("bridge.enabled", "lan.secret", ...).
using SettingMap = std::map<std::string, Bytes, std::less<>>;

class SettingsFacet : public Facet {
 public:
  using Facet::Facet;

  // The setting's bytes; nullopt when no row has that name.
  base::Result<std::optional<Bytes>> Setting(const base::Context& ctx, std::string_view name);
  // Writes every entry in one transaction; an empty value is stored as empty bytes.
  base::Status SetSettings(const base::Context& ctx, const SettingMap& values);
  // Writes the new pairing's settings and forgets the old pairing's data in one transaction,
  // then empties the write-ahead log so that no copy of the forgotten data stays in it.
  base::Status ForgetPairing(const base::Context& ctx, const SettingMap& values);
};

}  // namespace quarnel::store
