// The store in the fiscal keeper's role (`Store`, store_role.h), each operation bound to the
// store's facet for it.
//
// Thread-safety: as the store's. It does not own the store, which must outlive it.
#pragma once

#include "fiscal/store_role.h"
#include "store/store.h"

namespace quarnel::fiscal {

// Passes each operation of the role straight to one facet of the store, giving the arguments on in
// their order and the facet's result back as it came, errors included. The terms, blocks and
// receipts go through the store's Fiscal() facet; the server's document goes through Documents().
// It holds no state but the pointer, takes no lock and asks the store for the facet at each call,
// so no order of calls is needed here beyond what the store itself needs.
class StoreRoles final : public Store {
 public:
  // Takes a reference, so the pointer kept is not null and the methods use it unchecked.
  explicit StoreRoles(store::Store& store) : store_(&store) {}

  base::Result<store::TakenFiscal> TakeFiscal(const base::Context& ctx,
                                              const store::FiscalTerms& terms) override {
    return store_->Fiscal().TakeFiscal(ctx, terms);
  }
  base::Result<bool> DropFiscal(const base::Context& ctx) override {
    return store_->Fiscal().DropFiscal(ctx);
  }
  // The two names mean different things: store_->Fiscal() gives the facet, and its Fiscal(ctx)
  // reads the terms held.
  base::Result<std::optional<store::HeldFiscal>> Fiscal(const base::Context& ctx) override {
    return store_->Fiscal().Fiscal(ctx);
  }
  base::Result<std::vector<store::FiscalBlock>> FiscalReportable(
      const base::Context& ctx, std::string_view bridge_id) override {
    return store_->Fiscal().FiscalReportable(ctx, bridge_id);
  }
  base::Status FiscalReported(const base::Context& ctx,
                              const store::FiscalReport& report) override {
    return store_->Fiscal().FiscalReported(ctx, report);
  }
  base::Result<std::optional<store::Issued>> FindReceipt(const base::Context& ctx,
                                                         std::string_view key) override {
    return store_->Fiscal().FindReceipt(ctx, key);
  }
  // Six neighbouring parameters are string_views, so two given in the wrong order would still
  // compile; keep the order the same here, in the role and in the facet.
  base::Result<store::Issued> IssueReceipt(const base::Context& ctx,
                                           const store::ReceiptBuilder& build, std::string_view key,
                                           std::string_view order_id, std::string_view after_intent,
                                           std::string_view bridge_id,
                                           std::string_view staff_user_id,
                                           std::string_view device_clock,
                                           const store::ReceiptCheck& check) override {
    return store_->Fiscal().IssueReceipt(ctx, build, key, order_id, after_intent, bridge_id,
                                         staff_user_id, device_clock, check);
  }
  base::Result<std::int64_t> ReceiptsWaiting(const base::Context& ctx,
                                             std::string_view bridge_id) override {
    return store_->Fiscal().ReceiptsWaiting(ctx, bridge_id);
  }
  base::Result<std::optional<base::Bytes>> Document(const base::Context& ctx,
                                                    std::string_view kind) override {
    return store_->Documents().Document(ctx, kind);
  }

 private:
  store::Store* store_;
};

}  // namespace quarnel::fiscal
