// What the fiscal keeper and its status read need of the store, as a role of the fiscal
// package's own: the server's terms with their blocks of receipt numbers, the receipts issued
// under the pages' keys, and the server's document "fiscal" (the rates allowed). The settings
// it keeps ("fiscal.clock") are the store's own role (`store::Settings`), given beside this one.
// `StoreRoles` (store_roles.h) binds it to the store; tests may give their own.
//
// Every operation takes the caller's cancellation signal first and may be called from any
// thread, many at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "store/fiscal.h"

namespace quarnel::fiscal {

class Store {
 public:
  virtual ~Store() = default;

  // Keeps the server's terms and their block; the block's numbering never goes back.
  virtual base::Result<store::TakenFiscal> TakeFiscal(const base::Context& ctx,
                                                      const store::FiscalTerms& terms) = 0;
  // Forgets the terms and closes the open blocks as "withdrawn"; answers whether terms were
  // held (the secret is then gone from the file, or the error says it may not be).
  virtual base::Result<bool> DropFiscal(const base::Context& ctx) = 0;
  // The terms held with their block; none when there are none.
  virtual base::Result<std::optional<store::HeldFiscal>> Fiscal(const base::Context& ctx) = 0;
  // The blocks of `bridge_id` the server still has to hear of, in reporting order.
  virtual base::Result<std::vector<store::FiscalBlock>> FiscalReportable(
      const base::Context& ctx, std::string_view bridge_id) = 0;
  // Records what the server has heard of a block; an unknown block changes nothing.
  virtual base::Status FiscalReported(const base::Context& ctx,
                                      const store::FiscalReport& report) = 0;
  // The receipt issued under a page's key, here or (as a copy of its intent) by a sibling.
  virtual base::Result<std::optional<store::Issued>> FindReceipt(const base::Context& ctx,
                                                                 std::string_view key) = 0;
  // Issues a receipt under a page's key in one transaction, as `store::FiscalFacet` does:
  // `check` decides whether one may be, `build` makes it; a key already issued answers that
  // receipt; any failure uses no number and writes nothing.
  virtual base::Result<store::Issued> IssueReceipt(
      const base::Context& ctx, const store::ReceiptBuilder& build, std::string_view key,
      std::string_view order_id, std::string_view after_intent, std::string_view bridge_id,
      std::string_view staff_user_id, std::string_view device_clock,
      const store::ReceiptCheck& check) = 0;
  // Own receipt intents of `bridge_id` in "waiting" or "sending".
  virtual base::Result<std::int64_t> ReceiptsWaiting(const base::Context& ctx,
                                                     std::string_view bridge_id) = 0;
  // The server's document of that kind; none when it is not held.
  virtual base::Result<std::optional<base::Bytes>> Document(const base::Context& ctx,
                                                            std::string_view kind) = 0;
};

}  // namespace quarnel::fiscal
