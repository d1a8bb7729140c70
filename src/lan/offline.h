// What the pages' offline calls need of the store and of the fiscal keeper, as interfaces the
// API holds (`Config.offline`, `Config.receipts`), and their implementations over the real ones.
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
#include "store/store.h"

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

// The offline side of a real store, which must outlive it.
class PagesStore final : public Offline {
 public:
  explicit PagesStore(store::Store& store) : store_(store) {}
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
