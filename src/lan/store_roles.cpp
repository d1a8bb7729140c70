// The store in the pages' offline role: documents, order numbers, intents and tickets, each call
// bound to the store's facet for it.
#include "lan/store_roles.h"

namespace quarnel::lan {

// Passes each call with its arguments unchanged to one facet of the store and returns the facet's
// result as it is, errors included. It keeps no state and takes no lock of its own.
base::Result<store::DocumentsPage> StoreRoles::DocumentsSince(const base::Context& ctx,
                                                              std::int64_t since) {
  return store_.Documents().DocumentsSince(ctx, since);
}

// The key is a view and is not checked here, so its characters must stay valid until the call
// returns.
base::Result<std::string> StoreRoles::GiveNumber(const base::Context& ctx, std::string_view key) {
  return store_.Numbers().GiveNumber(ctx, key);
}

// The whole list goes down in one call, so the facet sees it as one batch, even when it is empty.
base::Result<store::Recorded> StoreRoles::RecordIntents(const base::Context& ctx,
                                                        const std::vector<store::Intent>& intents) {
  return store_.Intents().RecordIntents(ctx, intents);
}

base::Result<store::IntentsPage> StoreRoles::IntentsSince(const base::Context& ctx,
                                                          std::string_view bridge_id,
                                                          const std::vector<std::string>& origins,
                                                          std::int64_t since, std::int64_t n) {
  return store_.Intents().IntentsSince(ctx, bridge_id, origins, since, n);
}

base::Result<store::Entry> StoreRoles::AcceptLocal(const base::Context& ctx, std::string_view key,
                                                   std::string_view printer_id,
                                                   const base::Bytes& bytes) {
  return store_.Tickets().AcceptLocal(ctx, key, printer_id, bytes);
}

// The result has two layers: an error, or a value that may itself be empty. A caller tests the
// result before looking into the optional.
base::Result<std::optional<store::Entry>> StoreRoles::LocalEntry(const base::Context& ctx,
                                                                 std::string_view key) {
  return store_.Tickets().LocalEntry(ctx, key);
}

}  // namespace quarnel::lan
