// The store in every role the uplink has for it: the print spool (`Spool`), the offline store
// with its settings (`OfflineStore`, `Settings`), the unsent receipts and forgetting a pairing
// (`UnsentReceiptsSource`, `PairingForgetter`). Each role's calls go to the store's facet for
// it.
//
// Thread-safety: as the store's. It does not own the store, which must outlive it.
#pragma once

#include "store/store.h"
#include "uplink/roles.h"
#include "uplink/settings.h"

namespace quarnel::uplink {

class StoreRoles final : public Spool,
                         public OfflineStore,
                         public UnsentReceiptsSource,
                         public PairingForgetter {
 public:
  explicit StoreRoles(store::Store& store) : store_(&store) {}

  // Spool.
  base::Result<store::Outcome> Accept(const base::Context& ctx, const store::Job& job) override {
    return store_->Spool().Accept(ctx, job);
  }
  base::Result<std::vector<store::Entry>> Unreported(const base::Context& ctx) override {
    return store_->Spool().Unreported(ctx);
  }
  base::Status Reported(const base::Context& ctx, std::string_view key) override {
    return store_->Spool().Reported(ctx, key);
  }
  base::Result<std::int64_t> Prune(const base::Context& ctx, base::TimePoint before) override {
    return store_->Spool().Prune(ctx, before);
  }

  // OfflineStore and its Settings.
  base::Result<std::optional<Bytes>> Setting(const base::Context& ctx,
                                             std::string_view name) override {
    return store_->Settings().Setting(ctx, name);
  }
  base::Status SetSettings(const base::Context& ctx, const SettingsMap& values) override {
    return store_->Settings().SetSettings(ctx, values);
  }
  base::Result<std::int64_t> PruneOffline(const base::Context& ctx,
                                          base::TimePoint before) override {
    return store_->Intents().PruneOffline(ctx, before);
  }

  // UnsentReceiptsSource, PairingForgetter.
  base::Result<std::vector<store::Intent>> UnsentReceipts(const base::Context& ctx) override {
    return store_->Fiscal().UnsentReceipts(ctx);
  }
  base::Status ForgetPairing(const base::Context& ctx, const SettingsMap& values) override {
    return store_->Settings().ForgetPairing(ctx, values);
  }

 private:
  store::Store* store_;
};

}  // namespace quarnel::uplink
