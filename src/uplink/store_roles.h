// The store in the uplink's roles.
#pragma once

#include "store/store.h"
#include "uplink/roles.h"

namespace quarnel::uplink {

// The store's print spool as the uplink's `Spool`. It does not own the store.
class StoreSpool final : public Spool {
 public:
  explicit StoreSpool(store::Store& store) : store_(&store) {}

  // The store's refusals of a job without a key, a printer id or a job id, and of a key that
  // one of the pages' tickets holds, carry `SpoolRefused`.
  base::Result<store::Outcome> Accept(const base::Context& ctx, const store::Job& job) override;
  base::Result<std::vector<store::Entry>> Unreported(const base::Context& ctx) override {
    return store_->Unreported(ctx);
  }
  base::Status Reported(const base::Context& ctx, std::string_view key) override {
    return store_->Reported(ctx, key);
  }
  base::Result<std::int64_t> Prune(const base::Context& ctx, base::TimePoint before) override {
    return store_->Prune(ctx, before);
  }

 private:
  store::Store* store_;
};

// The store as the uplink's `OfflineStore`. It does not own the store.
class StoreOffline final : public OfflineStore {
 public:
  explicit StoreOffline(store::Store& store) : store_(&store) {}

  base::Result<std::optional<Bytes>> Setting(const base::Context& ctx,
                                             std::string_view name) override {
    return store_->Setting(ctx, name);
  }
  base::Status SetSettings(const base::Context& ctx, const SettingsMap& values) override {
    return store_->SetSettings(ctx, values);
  }
  base::Result<std::int64_t> PruneOffline(const base::Context& ctx,
                                          base::TimePoint before) override {
    return store_->PruneOffline(ctx, before);
  }

 private:
  store::Store* store_;
};

}  // namespace quarnel::uplink
