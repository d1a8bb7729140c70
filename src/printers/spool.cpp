/*
 * Passes each spool operation straight to the store and returns its result or error unchanged. No
 * check, retry or lock is added on the way, so the order of calls and their use from several
 * threads rest on the store.
 */
#include "printers/spool.h"

#include "store/store.h"

namespace quarnel::printers {

// Both lists have the same type, so swapping them would still compile and pick the wrong entries.
base::Result<std::optional<store::Entry>> StoreSpool::NextOf(
    const base::Context& ctx, const std::vector<std::string>& tickets,
    const std::vector<std::string>& lanes) {
  return store_.NextOf(ctx, tickets, lanes);
}

base::Result<std::optional<store::Entry>> StoreSpool::NextServerOf(
    const base::Context& ctx, const std::vector<std::string>& lanes) {
  return store_.NextServerOf(ctx, lanes);
}

base::Status StoreSpool::Begin(const base::Context& ctx, std::string_view key) {
  return store_.Begin(ctx, key);
}

base::Status StoreSpool::Printed(const base::Context& ctx, std::string_view key) {
  return store_.Printed(ctx, key);
}

base::Status StoreSpool::Failed(const base::Context& ctx, std::string_view key,
                                std::string_view detail, bool retryable) {
  return store_.Failed(ctx, key, detail, retryable);
}

base::Status StoreSpool::Uncertain(const base::Context& ctx, std::string_view key,
                                   std::string_view detail) {
  return store_.Uncertain(ctx, key, detail);
}

base::Status StoreSpool::Hold(const base::Context& ctx, std::string_view key,
                              std::string_view detail) {
  return store_.Hold(ctx, key, detail);
}

// The number of jobs given back is the store's own count, and a failure comes back as an error
// instead of a count.
base::Result<std::int64_t> StoreSpool::GiveBack(const base::Context& ctx,
                                                std::string_view printer_id,
                                                std::string_view detail) {
  return store_.GiveBack(ctx, printer_id, detail);
}

}  // namespace quarnel::printers
