// The store in the role of the status document's offline part (`OfflineSource`): this bridge's
// own waiting and stranded offline actions, the pages' tickets of the print spool, the
// siblings' copies, when the server's documents were last taken and the held block of order
// numbers. `Together` runs them as one store operation (the connection taken once, one state of
// the database read), each read still under its own context. The receipts' part is the fiscal
// status read from the same store.
#pragma once

#include "app/status.h"
#include "fiscal/store_roles.h"
#include "store/store.h"

namespace quarnel::app {

class StoreRoles final : public OfflineSource {
 public:
  // `store` must outlive this.
  explicit StoreRoles(store::Store& store) : store_(store), fiscal_(store) {}

  base::Result<std::int64_t> IntentsWaiting(const base::Context& ctx,
                                            const std::string& bridge_id) override;
  base::Result<Stranded> StrandedIntents(const base::Context& ctx,
                                         const std::string& bridge_id) override;
  base::Result<std::map<std::string, std::int64_t>> LocalWaiting(const base::Context& ctx) override;
  base::Result<std::int64_t> CopiesWaiting(const base::Context& ctx) override;
  base::Result<base::WallTime> DocumentsAt(const base::Context& ctx) override;
  base::Result<std::optional<NumberBlock>> Block(const base::Context& ctx) override;
  std::optional<JsonPart> Receipts(const base::Context& ctx, const std::string& bridge_id) override;
  void Together(const base::Context& ctx, const std::function<void()>& reads) override;

 private:
  store::Store& store_;
  fiscal::StoreRoles fiscal_;  // for the receipts' part
};

}  // namespace quarnel::app
