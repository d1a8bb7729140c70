// The spool operations the printer manager needs: those of its queues, and the printers that
// have spooled entries. The store implements them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "printers/spool.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::printers {

class ManagerSpool : public Spool {
 public:
  // The printer ids that have spooled entries of either kind, sorted.
  virtual base::Result<std::vector<std::string>> Waiting(const base::Context& ctx) = 0;
};

// The store as the manager's spool. It shares the store's ownership, so that a queue that was
// left behind when its manager stopped can still record the outcome of its last send.
class StoreManagerSpool : public ManagerSpool {
 public:
  explicit StoreManagerSpool(std::shared_ptr<store::Store> store);

  base::Result<std::optional<store::Entry>> NextOf(const base::Context& ctx,
                                                   const std::vector<std::string>& tickets,
                                                   const std::vector<std::string>& lanes) override;
  base::Result<std::optional<store::Entry>> NextServerOf(
      const base::Context& ctx, const std::vector<std::string>& lanes) override;
  base::Status Begin(const base::Context& ctx, std::string_view key) override;
  base::Status Printed(const base::Context& ctx, std::string_view key) override;
  base::Status Failed(const base::Context& ctx, std::string_view key, std::string_view detail,
                      bool retryable) override;
  base::Status Uncertain(const base::Context& ctx, std::string_view key,
                         std::string_view detail) override;
  base::Status Hold(const base::Context& ctx, std::string_view key,
                    std::string_view detail) override;
  base::Result<std::int64_t> GiveBack(const base::Context& ctx, std::string_view printer_id,
                                      std::string_view detail) override;
  base::Result<std::vector<std::string>> Waiting(const base::Context& ctx) override;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace quarnel::printers
