// The store in the printers' role: the print spool (`Spool`), each operation bound to the
// store's facet for printing.
//
// Thread-safety: as the store's. It shares the store's ownership, so a queue's task that keeps
// the spool past its owner keeps the store open.
#pragma once

#include <memory>
#include <utility>

#include "printers/spool.h"
#include "store/store.h"

namespace quarnel::printers {

class StoreRoles final : public Spool {
 public:
  explicit StoreRoles(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  base::Result<std::optional<store::Entry>> NextOf(
      const base::Context& ctx, const std::vector<std::string>& ticket_printers,
      const std::vector<std::string>& server_printers) override {
    return store_->Printing().NextOf(ctx, ticket_printers, server_printers);
  }
  base::Result<std::optional<store::Entry>> NextServerOf(
      const base::Context& ctx, const std::vector<std::string>& printers) override {
    return store_->Printing().NextServerOf(ctx, printers);
  }
  base::Status Begin(const base::Context& ctx, std::string_view key) override {
    return store_->Printing().Begin(ctx, key);
  }
  base::Status Printed(const base::Context& ctx, std::string_view key) override {
    return store_->Printing().Printed(ctx, key);
  }
  base::Status Failed(const base::Context& ctx, std::string_view key, std::string_view detail,
                      bool retryable) override {
    return store_->Printing().Failed(ctx, key, detail, retryable);
  }
  base::Status Uncertain(const base::Context& ctx, std::string_view key,
                         std::string_view detail) override {
    return store_->Printing().Uncertain(ctx, key, detail);
  }
  base::Status Hold(const base::Context& ctx, std::string_view key,
                    std::string_view detail) override {
    return store_->Printing().Hold(ctx, key, detail);
  }
  base::Result<std::int64_t> GiveBack(const base::Context& ctx, std::string_view printer_id,
                                      std::string_view detail) override {
    return store_->Printing().GiveBack(ctx, printer_id, detail);
  }
  base::Result<std::vector<std::string>> Waiting(const base::Context& ctx) override {
    return store_->Printing().Waiting(ctx);
  }

 private:
  const std::shared_ptr<store::Store> store_;
};

}  // namespace quarnel::printers
