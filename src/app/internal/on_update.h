// Taking update offers while the bridge runs under the launcher (`OnUpdate`).
//
// One `Updates` belongs to one start-up of `Run`. Its hook, handed to the uplink, returns at
// once: the first offer starts a staging task (verify, download, record as pending) and offers
// that come while one runs are dropped. A staged version is logged and handed to `staged`,
// which makes `Run` stop with ErrUpdateStaged. Cancelling the run's signal ends a staging
// under way.
//
// The hook may be called from any thread; destroying the `Updates` (after the signal ended
// and the core that calls the hook stopped) joins the task, and a hook called after that does
// nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/supervisor.h"
#include "base/context.h"
#include "base/logger.h"

namespace quarnel::app {

class Updates {
 public:
  // Stagings run with `ctx`, into `data_dir`, checked with `key`.
  Updates(base::Context ctx, std::string data_dir, std::string key, base::Logger log,
          std::function<void()> staged);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // The `OnUpdate` hook.
  UpdateHook Hook() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quarnel::app
