// The store's reads for the status document's offline part, run together as one store operation,
// with the fiscal keeper's status as the receipts' part.
#include "app/store_roles.h"

#include "fiscal/keeper.h"

namespace quarnel::app {

base::Result<std::int64_t> StoreRoles::IntentsWaiting(const base::Context& ctx,
                                                      const std::string& bridge_id) {
  return store_.Intents().IntentsWaiting(ctx, bridge_id);
}

base::Result<Stranded> StoreRoles::StrandedIntents(const base::Context& ctx,
                                                   const std::string& bridge_id) {
  return store_.Intents().StrandedIntents(ctx, bridge_id);
}

base::Result<std::map<std::string, std::int64_t>> StoreRoles::LocalWaiting(
    const base::Context& ctx) {
  return store_.Tickets().LocalWaiting(ctx);
}

base::Result<std::int64_t> StoreRoles::CopiesWaiting(const base::Context& ctx) {
  return store_.Copies().CopiesWaiting(ctx);
}

base::Result<base::WallTime> StoreRoles::DocumentsAt(const base::Context& ctx) {
  return store_.Documents().DocumentsAt(ctx);
}

base::Result<std::optional<NumberBlock>> StoreRoles::Block(const base::Context& ctx) {
  return store_.Numbers().Block(ctx);
}

std::optional<JsonPart> StoreRoles::Receipts(const base::Context& ctx,
                                             const std::string& bridge_id) {
  return [s = fiscal::ReadStatus(ctx, fiscal_, bridge_id)](base::JsonWriter& w) {
    fiscal::WriteStatus(w, s);
  };
}

void StoreRoles::Together(const base::Context& ctx, const std::function<void()>& reads) {
  // When the store cannot be had at all, the reads run on their own, so that the first one
  // reports why.
  if (!store_.ReadTogether(ctx, reads).Ok()) reads();
}

}  // namespace quarnel::app
