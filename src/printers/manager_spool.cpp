/*
 * Passes each spool call straight to the store and hands back its result or error unchanged. It
 * adds no lock, retry or logging, so calls from several queues' tasks reach the store just as they
 * were made.
 */
#include "printers/manager_spool.h"

#include "store/store.h"

namespace quarnel::printers {

// The store must not be null: the calls below use the pointer without a check.
StoreManagerSpool::StoreManagerSpool(std::shared_ptr<store::Store> store)
    : store_(std::move(store)) {}

base::Result<std::optional<store::Entry>> StoreManagerSpool::NextOf(
    const base::Context& ctx, const std::vector<std::string>& tickets,
    const std::vector<std::string>& lanes) {
  // Both lists have the same type, so swapping tickets and lanes would still compile.
  return store_->NextOf(ctx, tickets, lanes);
}

base::Result<std::optional<store::Entry>> StoreManagerSpool::NextServerOf(
    const base::Context& ctx, const std::vector<std::string>& lanes) {
  return store_->NextServerOf(ctx, lanes);
}

base::Status StoreManagerSpool::Begin(const base::Context& ctx, std::string_view key) {
  return store_->Begin(ctx, key);
}

base::Status StoreManagerSpool::Printed(const base::Context& ctx, std::string_view key) {
  return store_->Printed(ctx, key);
}

base::Status StoreManagerSpool::Failed(const base::Context& ctx, std::string_view key,
                                       std::string_view detail, bool retryable) {
  // Key and detail are both string views, so only their order tells them apart.
  return store_->Failed(ctx, key, detail, retryable);
}

base::Status StoreManagerSpool::Uncertain(const base::Context& ctx, std::string_view key,
                                          std::string_view detail) {
  return store_->Uncertain(ctx, key, detail);
}

base::Status StoreManagerSpool::Hold(const base::Context& ctx, std::string_view key,
                                     std::string_view detail) {
  return store_->Hold(ctx, key, detail);
}

base::Result<std::int64_t> StoreManagerSpool::GiveBack(const base::Context& ctx,
                                                       std::string_view printer_id,
                                                       std::string_view detail) {
  // Takes a printer id, where the calls above that record an outcome take one entry's key.
  return store_->GiveBack(ctx, printer_id, detail);
}

base::Result<std::vector<std::string>> StoreManagerSpool::Waiting(const base::Context& ctx) {
  return store_->Waiting(ctx);
}

}  // namespace quarnel::printers
