// The store in the pages' role: the offline side (`Offline`), each call bound to the store's
// facet for it.
//
// Thread-safety: as the store's. It does not own the store, which must outlive it.
#pragma once

#include "lan/offline.h"
#include "store/store.h"

namespace quarnel::lan {

class StoreRoles final : public Offline {
 public:
  explicit StoreRoles(store::Store& store) : store_(store) {}
  base::Result<store::DocumentsPage> DocumentsSince(const base::Context& ctx,
                                                    std::int64_t since) override;
  base::Result<std::string> GiveNumber(const base::Context& ctx, std::string_view key) override;
  base::Result<store::Recorded> RecordIntents(const base::Context& ctx,
                                              const std::vector<store::Intent>& intents) override;
  base::Result<store::IntentsPage> IntentsSince(const base::Context& ctx,
                                                std::string_view bridge_id,
                                                const std::vector<std::string>& origins,
                                                std::int64_t since, std::int64_t n) override;
  base::Result<store::Entry> AcceptLocal(const base::Context& ctx, std::string_view key,
                                         std::string_view printer_id,
                                         const base::Bytes& bytes) override;
  base::Result<std::optional<store::Entry>> LocalEntry(const base::Context& ctx,
                                                       std::string_view key) override;

 private:
  store::Store& store_;
};

}  // namespace quarnel::lan
