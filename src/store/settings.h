// The store's settings by name (table setting), and forgetting a pairing.
//
// `Settings` is the one role every package takes for the settings: reading one by name and
// writing several in one transaction. The settings facet implements it itself, so no package
// binds it anew (docs/packages.md).
//
// Thread-safety and lifetime: as every facet's (facet.h). Every implementation of `Settings`
// may be called from any thread.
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

class Settings {
 public:
  virtual ~Settings() = default;
  // The setting's bytes; nullopt when no row has that name (an empty value is found, empty).
  virtual base::Result<std::optional<Bytes>> Setting(const base::Context& ctx,
                                                     std::string_view name) = 0;
  // Writes every entry in one transaction; an empty value is stored as empty bytes.
  virtual base::Status SetSettings(const base::Context& ctx, const SettingMap& values) = 0;
};

class SettingsFacet final : public Facet, public Settings {
 public:
  using Facet::Facet;

  base::Result<std::optional<Bytes>> Setting(const base::Context& ctx,
                                             std::string_view name) override;
  base::Status SetSettings(const base::Context& ctx, const SettingMap& values) override;
  // Writes the new pairing's settings and forgets the old pairing's data in one transaction,
  // then empties the write-ahead log so that no copy of the forgotten data stays in it.
  base::Status ForgetPairing(const base::Context& ctx, const SettingMap& values);
};

}  // namespace quarnel::store
