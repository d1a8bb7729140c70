// The printer manager in the uplink's role of `Printers`: every operation is the manager's
// own, so it may be called from any task; after each `Apply` the `applied` callback (when
// given) is told, so that the pages hear of the new list. The manager must outlive it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "printers/manager.h"
#include "uplink/roles.h"

namespace quarnel::uplink {

class ManagerPrinters final : public Printers {
 public:
  explicit ManagerPrinters(printers::Manager& manager, std::function<void()> applied = {})
      : manager_(manager), applied_(std::move(applied)) {}

  void Apply(const base::Context& ctx, const std::vector<printers::Config>& configs) override {
    manager_.Apply(ctx, configs);
    if (applied_) applied_();
  }
  std::map<std::string, printers::Health> Health() override { return manager_.Health(); }
  void Wake(const base::Context& ctx, const std::string& printer_id) override {
    manager_.Wake(ctx, printer_id);
  }

 private:
  printers::Manager& manager_;
  const std::function<void()> applied_;
};

}  // namespace quarnel::uplink
