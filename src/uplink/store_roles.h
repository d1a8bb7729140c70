// The store in every role of the uplink's own: the print spool (`Spool`), the offline store
// (`OfflineStore`), the unsent receipts and forgetting a pairing (`UnsentReceiptsSource`,
// `PairingForgetter`). Each role's calls go to the store's facet for it; the settings are the
// store's own role (`store::Settings`), which the uplink takes from the store as they are.
//
// Thread-safety: as the store's. It does not own the store, which must outlive it.
#pragma once

#include "store/store.h"
#include "uplink/roles.h"
#include "uplink/settings.h"

namespace quarnel::uplink {

// One object can serve several roles at once, because the role bases share nothing here but the
// store pointer. The methods add no caching, retry or translation: arguments go on as given, and
// the facet's results and errors come back as they are. What happens on an empty list, a repeated
// key or a failed write is therefore decided by the store's facet, not here.
class StoreRoles : public Spool,
                   public OfflineStore,
                   public UnsentReceiptsSource,
                   public PairingForgetter {
 public:
  // Taking a reference means the pointer kept below is never null, so the calls use it without a
  // check.
  explicit StoreRoles(store::Store& store) : store_(&store) {}

  // Spool.
  base::Result<store::Outcome> Accept(const base::Context& ctx, const store::Job& job) override {
    // An unusable job's error comes back as the store gave it; adding `SpoolRefused` is the work
    // of `StoreSpool::Accept`.
    return store_->Spool().Accept(ctx, job);
  }
  base::Result<std::vector<store::Entry>> Unreported(const base::Context& ctx) override {
    return store_->Spool().Unreported(ctx);
  }
  base::Status Reported(const base::Context& ctx, std::string_view key) override {
    return store_->Spool().Reported(ctx, key);
  }
  base::Result<std::int64_t> Prune(const base::Context& ctx, base::WallTime before) override {
    return store_->Spool().Prune(ctx, before);
  }

  // OfflineStore.
  base::Result<std::int64_t> PruneOffline(const base::Context& ctx,
                                          base::WallTime before) override {
    // This goes to the intents' facet and `Prune` above to the spool's, so a caller that wants
    // both pruned makes both calls.
    return store_->Intents().PruneOffline(ctx, before);
  }
  base::Result<store::PendingBatch> PendingIntents(const base::Context& ctx,
                                                   std::string_view bridge_id,
                                                   std::int64_t n) override {
    return store_->Intents().PendingIntents(ctx, bridge_id, n);
  }
  base::Result<std::vector<std::string>> CopyOrigins(const base::Context& ctx) override {
    return store_->Copies().CopyOrigins(ctx);
  }
  base::Result<store::PendingBatch> PendingCopies(const base::Context& ctx,
                                                  const std::vector<std::string>& origins,
                                                  std::int64_t n) override {
    // Copies are asked for by a list of origins, where `PendingIntents` takes one bridge id. In
    // both, `n` is passed on without a range check.
    return store_->Copies().PendingCopies(ctx, origins, n);
  }
  base::Result<std::optional<store::Intent>> Intent(const base::Context& ctx,
                                                    std::string_view key) override {
    // The result holds an error, an empty optional or an intent, so a caller checks `Ok()` before
    // it looks for the value.
    return store_->Intents().FindIntent(ctx, key);
  }
  base::Status BeginSending(const base::Context& ctx,
                            const std::vector<std::string>& keys) override {
    return store_->Intents().BeginSending(ctx, keys);
  }
  base::Status RequeueIntents(const base::Context& ctx,
                              const std::vector<std::string>& keys) override {
    return store_->Intents().RequeueIntents(ctx, keys);
  }
  base::Status SettleIntents(const base::Context& ctx,
                             const std::vector<store::IntentOutcome>& outcomes,
                             std::string_view server_clock) override {
    // The server's clock is handed on as text and is not parsed here.
    return store_->Intents().SettleIntents(ctx, outcomes, server_clock);
  }
  base::Status DeferIntents(const base::Context& ctx,
                            const std::vector<std::string>& keys) override {
    return store_->Intents().DeferIntents(ctx, keys);
  }
  base::Result<std::string> DocumentsCursor(const base::Context& ctx) override {
    return store_->Documents().DocumentsCursor(ctx);
  }
  base::Result<std::int64_t> NextNumber(const base::Context& ctx) override {
    return store_->Numbers().NextNumber(ctx);
  }
  base::Result<std::vector<std::string>> TakeDocuments(const base::Context& ctx,
                                                       const store::Documents& documents) override {
    return store_->Documents().TakeDocuments(ctx, documents);
  }

  // UnsentReceiptsSource, PairingForgetter.
  base::Result<std::vector<store::Intent>> UnsentReceipts(const base::Context& ctx) override {
    return store_->Fiscal().UnsentReceipts(ctx);
  }
  base::Status ForgetPairing(const base::Context& ctx, const SettingsMap& values) override {
    return store_->Settings().ForgetPairing(ctx, values);
  }

 private:
  // The object's only state, set once by the constructor, so copies of this object reach the same
  // store.
  store::Store* store_;
};

}  // namespace quarnel::uplink
