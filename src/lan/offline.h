// What the pages' offline calls need of the store and of the fiscal keeper, as roles the API
// holds (`Config.offline`, `Config.receipts`), and the receipts' role over a real keeper; the
// store's binding is `StoreRoles` (store_roles.h).
//
// Every operation may be called from any thread, many at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fiscal/keeper.h"
#include "store/documents.h"
#include "store/intents.h"
#include "store/spool.h"

namespace quarnel::lan {

// The store's offline side: documents, order numbers, intents and the pages' tickets.
class Offline {
 public:
  virtual ~Offline() = default;
  virtual base::Result<store::DocumentsPage> DocumentsSince(const base::Context& ctx,
                                                            std::int64_t since) = 0;
  virtual base::Result<std::string> GiveNumber(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Result<store::Recorded> RecordIntents(
      const base::Context& ctx, const std::vector<store::Intent>& intents) = 0;
  virtual base::Result<store::IntentsPage> IntentsSince(const base::Context& ctx,
                                                        std::string_view bridge_id,
                                                        const std::vector<std::string>& origins,
                                                        std::int64_t since, std::int64_t n) = 0;
  virtual base::Result<store::Entry> AcceptLocal(const base::Context& ctx, std::string_view key,
                                                 std::string_view printer_id,
                                                 const base::Bytes& bytes) = 0;
  virtual base::Result<std::optional<store::Entry>> LocalEntry(const base::Context& ctx,
                                                               std::string_view key) = 0;
};

// The fiscal keeper as the receipt call uses it. A refused request is an error carrying a
// `fiscal::Refusal`.
class Receipts {
 public:
  virtual ~Receipts() = default;
  virtual base::Result<fiscal::IssuedReceipt> Issue(const base::Context& ctx, std::string_view body,
                                                    std::string_view staff_user_id) = 0;
};

// A real keeper, which must outlive it.
class KeeperReceipts final : public Receipts {
 public:
  explicit KeeperReceipts(fiscal::Keeper& keeper) : keeper_(keeper) {}
  base::Result<fiscal::IssuedReceipt> Issue(const base::Context& ctx, std::string_view body,
                                            std::string_view staff_user_id) override {
    return keeper_.Issue(ctx, body, staff_user_id);
  }

 private:
  fiscal::Keeper& keeper_;
};

}  // namespace quarnel::lan
