// The spool operations a print queue calls, and the store as their implementation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/spool.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::printers {

// The spool operations a queue calls, each under the caller's signal (the store implements
// them through StoreSpool).
class Spool {
 public:
  virtual ~Spool() = default;
  // The next spooled entry: any entry of an id in `tickets`, or a server job of an id in
  // `lanes`; none when `lanes` is empty.
  virtual base::Result<std::optional<store::Entry>> NextOf(
      const base::Context& ctx, const std::vector<std::string>& tickets,
      const std::vector<std::string>& lanes) = 0;
  virtual base::Result<std::optional<store::Entry>> NextServerOf(
      const base::Context& ctx, const std::vector<std::string>& lanes) = 0;
  virtual base::Status Begin(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Status Printed(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Status Failed(const base::Context& ctx, std::string_view key,
                              std::string_view detail, bool retryable) = 0;
  virtual base::Status Uncertain(const base::Context& ctx, std::string_view key,
                                 std::string_view detail) = 0;
  virtual base::Status Hold(const base::Context& ctx, std::string_view key,
                            std::string_view detail) = 0;
  virtual base::Result<std::int64_t> GiveBack(const base::Context& ctx,
                                              std::string_view printer_id,
                                              std::string_view detail) = 0;
};

// The store as a queue's Spool.
class StoreSpool : public Spool {
 public:
  explicit StoreSpool(store::Store& store) : store_(store) {}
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

 private:
  store::Store& store_;
};

}  // namespace quarnel::printers
