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
#include <mutex>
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

// Creates the data directory (missing parents too, mode 0700), closes it to other accounts and
// opens bridge.db in it, the store logging to `log` (standard error by default). Errors: "data
// directory %s: %w", "could not close %s to other accounts: %w", or the store's own.
base::Result<std::shared_ptr<store::Store>> open(const base::Context& ctx, const std::string& dir,
                                                 base::Logger log = base::Logger());

// The port of a control address, else that of the default address: 47610 for an empty or
// malformed address or one with the port 0.
int portOf(std::string_view address);

class core;

class Supervisor {
 public:
  // Opens the store, recovers interrupted work, reads the switch and the pairing and starts the
  // core when it is wanted. On failure nothing is left open.
  static base::Result<std::unique_ptr<Supervisor>> StartWith(const base::Context& ctx,
                                                             const std::string& data_dir,
                                                             const std::string& control,
                                                             base::Logger log,
                                                             UpdateHook on_update);
  // Closes the supervisor unless that was done.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Reads the pairing while none is held, then starts or halts the core as the rule says.
  base::Status reconcile(const base::Context& ctx);
  // Every kWatchEvery while no pairing is held: `reconcile`, its failure logged. Returns when
  // `ctx` ends.
  void Watch(const base::Context& ctx);
  // Stores the switch, sets it and reconciles. A failure to store it changes nothing.
  base::Status SetEnabled(const base::Context& ctx, bool on);
  // Halts the core and closes the store; gives the store's close error. Later calls do
  // nothing.
  base::Status Close();

  // The status document and the found answer.
  app::Status Status();
  app::Found Found();

 private:
  Supervisor(std::shared_ptr<store::Store> store, std::string data_dir, int control_port,
             base::Logger log, UpdateHook on_update, bool enabled);

  // The document without `offline`; `mu_` held.
  app::Status status();
  // Builds and starts the core; `switching_` and `mu_` held.
  base::Result<std::unique_ptr<core>> startCore();

  const std::shared_ptr<store::Store> store_;
  const std::string data_dir_;
  const int control_port_;  // given to the pages' side
  const base::Logger log_;
  const UpdateHook on_update_;  // empty when not under the launcher

  std::mutex switching_;
  std::mutex mu_;  // guards everything below
  bool enabled_;
  std::optional<uplink::Identity> identity_;  // once read, kept for this supervisor's life
  std::unique_ptr<core> core_;
  base::TimePoint since_;
  bool closed_ = false;
};

}  // namespace quarnel::app
