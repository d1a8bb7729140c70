// The spine of the bridge process: `Run` (run.h) opens the data directory and the store, has the
// store repair what the last stop interrupted, builds the `Supervisor`, serves the control
// channel and waits for the reason to stop (a staged update, a restart request, or the end of its
// signal).
//
// The `Supervisor` holds the pairing, the on/off switch and the running core, and one rule
// (`reconcile`) decides whether the core runs: exactly while the bridge is paired, switched on
// and not closed. Every change of state goes through `reconcile`.
//
// Thread-safety: every public operation may be called from any task. Two locks, always in this
// order: `switching_` makes `reconcile` and `Close` run one at a time from start to end (a core
// is never started while another is being halted); `mu_` guards the state and is held while a
// core is built (status reads wait for it) but not while one is halted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/status.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "hub/hub.h"
#include "pages/platform.h"
#include "uplink/identity.h"

namespace quarnel::store {
class Store;
}

namespace quarnel::app {

// `Run`'s results for a restart request and for a staged update; compared by identity.
extern const base::Error ErrRestartRequested;  // "restart requested"
extern const base::Error ErrUpdateStaged;      // "update staged"

// Told of an update offer (the manifest's and the signature's bytes); must return at once.
using UpdateHook = std::function<void(const base::Bytes& manifest, const base::Bytes& signature)>;

// How often a bridge without a pairing looks for one that another process stored.
inline constexpr base::Duration kWatchEvery = std::chrono::seconds(3);

// The data directory when `--data-dir` is not given: "Quarnel" in the folder `ProgramData`
// names, else /var/lib/quarnel.
std::string DefaultDataDir();

// Creates the data directory (missing parents too, mode 0700) and closes it to other accounts.
// Errors: "data directory %s: %w", "could not close %s to other accounts: %w".
base::Status PrepareDataDir(const std::string& dir);

// Creates the data directory (missing parents too, mode 0700), closes it to other accounts and
// opens bridge.db in it, the store logging to `log` (standard error by default). Errors: "data
// directory %s: %w", "could not close %s to other accounts: %w", or the store's own.
base::Result<std::shared_ptr<store::Store>> open(const base::Context& ctx, const std::string& dir,
                                                 base::Logger log = base::Logger());

// The port of a control address, else that of the default address: 47610 for an empty or
// malformed address or one with the port 0.
int portOf(std::string_view address);

class Core;

class Supervisor {
 public:
  // Opens the store, recovers interrupted work, reads the switch and the pairing and starts the
  // core when it is wanted. Every core's pages' side reaches the machine through `pages`. On
  // failure nothing is left open.
  static base::Result<std::unique_ptr<Supervisor>> StartWith(const base::Context& ctx,
                                                             const std::string& data_dir,
                                                             const std::string& control,
                                                             base::Logger log, UpdateHook on_update,
                                                             pages::PagesPlatform pages);
  // Closes the supervisor unless that was done.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Reads the pairing while none is held, then starts or halts the core as the rule says.
  base::Status reconcile(const base::Context& ctx) EXCLUDES(switching_, mu_);
  // Every kWatchEvery while no pairing is held: `reconcile`, its failure logged. Returns when
  // `ctx` ends.
  void Watch(const base::Context& ctx) EXCLUDES(switching_, mu_);
  // Stores the switch, sets it and reconciles. A failure to store it changes nothing.
  base::Status SetEnabled(const base::Context& ctx, bool on) EXCLUDES(switching_, mu_);
  // Halts the core and closes the store; gives the store's close error. `why` is what the
  // pages are told of the stop. Later calls do nothing.
  base::Status Close(hub::Closing why = hub::Closing::kUnsaid) EXCLUDES(switching_, mu_);

  // The status document, and the found answer with what the printer search found last.
  Status CurrentStatus() EXCLUDES(mu_);
  Found LastFound() EXCLUDES(mu_);

 private:
  Supervisor(std::shared_ptr<store::Store> store, std::string data_dir, int control_port,
             base::Logger log, UpdateHook on_update, pages::PagesPlatform pages, bool enabled);

  // The document without `offline`.
  Status statusLocked() REQUIRES(mu_);
  // Builds and starts the core.
  base::Result<std::unique_ptr<Core>> startCore() REQUIRES(switching_, mu_);

  const std::shared_ptr<store::Store> store_;
  const std::string data_dir_;
  const int control_port_;  // given to the pages' side
  const base::Logger log_;
  const UpdateHook on_update_;  // empty when not under the launcher
  const pages::PagesPlatform pages_;   // given to every core

  base::Mutex switching_;  // taken before mu_
  base::Mutex mu_;
  bool enabled_ GUARDED_BY(mu_);
  // Once read, kept for this supervisor's life.
  std::optional<uplink::Identity> identity_ GUARDED_BY(mu_);
  std::unique_ptr<Core> core_ GUARDED_BY(mu_);
  base::WallTime since_ GUARDED_BY(mu_);  // the status's "since", shown: a wall time
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quarnel::app
