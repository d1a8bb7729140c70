// The print spool as the printer queues and the printer manager use it: a queue takes its
// printer's next entry and records how its sending ended; the manager finds the printers that
// have work waiting and gives back the server jobs of a printer it drops. `StoreRoles`
// (store_roles.h) binds it to the store; tests may give their own.
//
// Every operation takes the caller's cancellation signal first and may be called from any
// thread, many at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/spool.h"

namespace quarnel::printers {

class Spool {
 public:
  virtual ~Spool() = default;

  // The next spooled entry in pick order: any entry of an id in `ticket_printers` (the ids
  // whose pages' tickets the queue prints too), or a server job of an id in `server_printers`
  // (all the ids it serves); none when `server_printers` is empty.
  virtual base::Result<std::optional<store::Entry>> NextOf(
      const base::Context& ctx, const std::vector<std::string>& ticket_printers,
      const std::vector<std::string>& server_printers) = 0;
  // The next spooled server job of one of `printers`; none when none waits.
  virtual base::Result<std::optional<store::Entry>> NextServerOf(
      const base::Context& ctx, const std::vector<std::string>& printers) = 0;
  // A spooled entry is being sent.
  virtual base::Status Begin(const base::Context& ctx, std::string_view key) = 0;
  // How an entry's sending ended.
  virtual base::Status Printed(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Status Failed(const base::Context& ctx, std::string_view key,
                              std::string_view detail, bool retryable) = 0;
  virtual base::Status Uncertain(const base::Context& ctx, std::string_view key,
                                 std::string_view detail) = 0;
  // A page's ticket that was not sent goes back to wait.
  virtual base::Status Hold(const base::Context& ctx, std::string_view key,
                            std::string_view detail) = 0;
  // Fails every spooled server job of the printer, retryable; answers how many.
  virtual base::Result<std::int64_t> GiveBack(const base::Context& ctx, std::string_view printer_id,
                                              std::string_view detail) = 0;
  // The printer ids with at least one spooled entry of either kind, sorted.
  virtual base::Result<std::vector<std::string>> Waiting(const base::Context& ctx) = 0;
};

}  // namespace quarnel::printers
