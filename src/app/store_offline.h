// The offline part's reads over the store as it stands today. The pages' tickets come from the
// print spool; offline actions, siblings' copies, documents, order numbers and fiscal data are
// not kept by the store yet, so their reads find nothing held (zero counts, no times, no block,
// no receipts part) until the store's parts that keep them replace these answers.
#pragma once

#include "app/status.h"
#include "store/store.h"

namespace quarnel::app {

class StoreOffline : public OfflineSource {
 public:
  // `store` must outlive this.
  explicit StoreOffline(store::Store& store) : store_(store) {}

  base::Result<std::int64_t> IntentsWaiting(const base::Context& ctx,
                                            const std::string& bridge_id) override;
  base::Result<Stranded> StrandedIntents(const base::Context& ctx,
                                         const std::string& bridge_id) override;
  base::Result<std::map<std::string, std::int64_t>> LocalWaiting(const base::Context& ctx) override;
  base::Result<std::int64_t> CopiesWaiting(const base::Context& ctx) override;
  base::Result<base::TimePoint> DocumentsAt(const base::Context& ctx) override;
  base::Result<std::optional<NumberBlock>> Block(const base::Context& ctx) override;
  std::optional<JsonPart> Receipts(const base::Context& ctx, const std::string& bridge_id) override;

 private:
  store::Store& store_;
};

}  // namespace quarnel::app
