// The data directory and the store at start-up, and the supervisor: the pairing, the on/off switch,
// the one rule that starts and halts the core, and the status it reports.
#include "app/supervisor.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "app/internal/core.h"
#include "app/store_roles.h"
#include "base/file.h"
#include "base/host_port.h"
#include "base/sys_error.h"
#include "discover/search.h"
#include "secret/secret.h"
#include "store/store.h"

namespace quarnel::app {
namespace {

// SetEnabled writes '1' or '0' under this key and StartWith reads it back. With nothing stored the
// bridge is on.
constexpr char kEnabledKey[] = "bridge.enabled";

}  // namespace

const base::Error ErrRestartRequested("restart requested");
const base::Error ErrUpdateStaged("update staged");

std::string DefaultDataDir() {
  // An empty ProgramData counts as unset; otherwise the path would be relative to the working
  // directory.
  const char* program_data = std::getenv("ProgramData");
  std::filesystem::path dir = program_data != nullptr && *program_data != '\0'
                                  ? std::filesystem::path(program_data) / "Quarnel"
                                  : std::filesystem::path("/var/lib") / "quarnel";
  return dir.lexically_normal().string();
}

// The directory has to exist before it can be restricted. `open` calls this before it opens the
// database, so a failure in either step means no store is opened.
base::Status PrepareDataDir(const std::string& dir) {
  if (base::Status made = base::MakeDirs(dir); !made.Ok()) {
    return base::Wrap(made.Err(), "data directory " + dir);
  }
  if (base::Status closed = secret::RestrictDir(dir); !closed.Ok()) {
    return base::Wrap(closed.Err(), "could not close " + dir + " to other accounts");
  }
  return base::OkStatus();
}

base::Result<std::shared_ptr<store::Store>> open(const base::Context& ctx, const std::string& dir,
                                                 base::Logger log) {
  QUARNEL_RETURN_IF_ERROR(PrepareDataDir(dir));
  QUARNEL_ASSIGN_OR_RETURN(std::unique_ptr<store::Store> opened,
                           store::Open(ctx, (std::filesystem::path(dir) / "bridge.db").string(),
                                       {.log = std::move(log)}));
  // Shared from here on, since the supervisor passes the same store to each core it starts.
  return std::shared_ptr<store::Store>(std::move(opened));
}

// Tries the given address first, then kDefaultControl, and takes the first usable port; 0 means
// that neither had one.
int portOf(std::string_view address) {
  for (std::string_view a : {address, std::string_view(kDefaultControl)}) {
    auto split = base::SplitHostPort(a);
    if (!split.Ok()) continue;
    const std::string& port = split->port;
    int n = 0;
    auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The whole port text must be a number above zero. For "80x" from_chars reads 80 but stops at
    // the x, short of the end, so the next address is tried.
    if (err == std::errc() && end == port.data() + port.size() && !port.empty() && n > 0) {
      return n;
    }
  }
  return 0;
}

Supervisor::Supervisor(std::shared_ptr<store::Store> store, std::string data_dir, int control_port,
                       base::Logger log, UpdateHook on_update, pages::PagesPlatform pages,
                       bool enabled)
    : store_(std::move(store)),
      data_dir_(std::move(data_dir)),
      control_port_(control_port),
      log_(std::move(log)),
      on_update_(std::move(on_update)),
      pages_(std::move(pages)),
      enabled_(enabled),
      since_(base::WallClock::now()) {}

// Close does nothing the second time, so an owner that has already closed with its own reason is
// not overridden here.
Supervisor::~Supervisor() { (void)Close(); }

// Recovery of the intents and the spool comes before the first reconcile, which may start a core.
// What the last run left half sent is therefore settled before new work can begin.
base::Result<std::unique_ptr<Supervisor>> Supervisor::StartWith(
    const base::Context& ctx, const std::string& data_dir, const std::string& control,
    base::Logger log, UpdateHook on_update, pages::PagesPlatform pages) {
  QUARNEL_ASSIGN_OR_RETURN(std::shared_ptr<store::Store> st, open(ctx, data_dir, log));
  // Closes the store on the early ways out. It holds `st` by reference, so it must not be called
  // once `st` has been moved into the supervisor.
  auto fail = [&st](const base::Error& err) -> base::Error {
    (void)st->Close();
    return err;
  };

  auto sending = st->Intents().RecoverIntents(ctx);
  if (!sending.Ok()) return fail(sending.Err());
  if (*sending > 0) {
    log.Warn("offline actions were being sent when the bridge last stopped; they are sent again",
             {{"count", *sending}});
  }
  auto uncertain = st->Spool().Recover(ctx);
  if (!uncertain.Ok()) return fail(uncertain.Err());
  for (const store::Entry& job : *uncertain) {
    log.Error("a job was being sent when the bridge last stopped; it is reported as uncertain",
              {{"printer", job.printer_id}, {"job", job.job_id}, {"seq", job.seq}});
  }
  auto enabled = st->Settings().Setting(ctx, kEnabledKey);
  if (!enabled.Ok()) return fail(enabled.Err());
  // Only the exact one byte "0" switches the bridge off.
  const bool on = !(enabled->has_value() && **enabled == base::Bytes{'0'});

  std::unique_ptr<Supervisor> s(new Supervisor(std::move(st), data_dir, portOf(control),
                                               std::move(log), std::move(on_update),
                                               std::move(pages), on));
  // Closing the supervisor closes the store too.
  QUARNEL_RETURN_IF_ERROR(s->reconcile(ctx));
  return s;
}

// Brings the core in line with the pairing, the switch and closed_, and changes nothing when they
// already agree, so it can be called at any time. switching_ is taken before mu_, as in Close, and
// is held through the halt, so a new core cannot start while the old one is still stopping.
base::Status Supervisor::reconcile(const base::Context& ctx) {
  base::MutexLock switching(switching_);
  std::unique_ptr<Core> stopping;
  base::Status result;
  {
    base::MutexLock lock(mu_);
    // A closed supervisor's store is closed: it reads nothing more.
    if (!identity_ && !closed_) {
      // A failed read returns with identity_ still empty, so the next call reads again.
      QUARNEL_ASSIGN_OR_RETURN(std::optional<uplink::Identity> loaded,
                               uplink::LoadIdentity(ctx, store_->Settings()));
      if (loaded) {
        identity_ = std::move(loaded);
        since_ = base::WallClock::now();
        log_.Info("the pairing was read", {{"name", identity_->name},
                                           {"bridge", identity_->bridge_id},
                                           {"api", identity_->origin}});
      }
    }
    // Paired and switched on gives a core; switching off, or closing, makes this false and the
    // core is taken down below.
    const bool wanted = identity_.has_value() && enabled_ && !closed_;
    if (wanted && !core_) {
      auto started = startCore();
      if (started.Ok()) {
        core_ = std::move(started).Value();
      } else {
        // core_ stays empty, so a later reconcile tries the start again.
        result = started.Err();
      }
    } else if (!wanted && core_) {
      // Moved out under mu_, so status reads see no core from here on, even while it is still
      // halting.
      stopping = std::move(core_);
    }
  }
  // Outside mu_, so status reads go on meanwhile. Only a switch-off halts a core here.
  if (stopping) stopping->Halt(hub::Closing::kStop);
  return result;
}

// Call with mu_ held and identity_ set: the identity is dereferenced without a check.
base::Result<std::unique_ptr<Core>> Supervisor::startCore() {
  return Core::Start(
      CoreInputs{*identity_, store_, data_dir_, control_port_, log_, on_update_, pages_});
}

// Waits before the first look, as StartWith has already reconciled once. Ends when a pairing is
// held or when the sleep is cut short by the context.
void Supervisor::Watch(const base::Context& ctx) {
  while (ctx.SleepFor(kWatchEvery)) {
    {
      base::MutexLock lock(mu_);
      // Once a pairing is held the ticks have nothing more to do.
      if (identity_) return;
    }
    base::Status st = reconcile(ctx);
    // An error that comes from the context ending is part of stopping and is not logged.
    if (!st.Ok() && !ctx.Done()) log_.Error("could not read the pairing", {{"error", st.Err()}});
  }
}

// The setting is stored first: if that fails, the running bridge stays as it was, and if it
// succeeds, the choice outlives a restart even when the reconcile fails.
base::Status Supervisor::SetEnabled(const base::Context& ctx, bool on) {
  QUARNEL_RETURN_IF_ERROR(store_->Settings().SetSettings(
      ctx, {{kEnabledKey, base::Bytes{static_cast<std::uint8_t>(on ? '1' : '0')}}}));
  {
    base::MutexLock lock(mu_);
    // Switching to the value already held keeps since_, so the reported time is that of the last
    // real change.
    if (enabled_ != on) {
      enabled_ = on;
      since_ = base::WallClock::now();
    }
  }
  log_.Info("the bridge was switched", {{"enabled", on}});
  return reconcile(ctx);
}

// Waits on switching_ for a start or halt under way. The core is halted before the store is
// closed, because it works on that store until then.
base::Status Supervisor::Close(hub::Closing why) {
  base::MutexLock switching(switching_);
  std::unique_ptr<Core> stopping;
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::OkStatus();
    // Set under mu_, so a reconcile that comes later neither reads the store nor starts a core.
    closed_ = true;
    stopping = std::move(core_);
  }
  if (stopping) stopping->Halt(why);
  return store_->Close();
}

// Call with mu_ held: `in` carries a bare pointer to the core, which another thread could
// otherwise halt and destroy.
Status Supervisor::statusLocked() {
  StatusInputs in;
  in.since = since_;
  in.enabled = enabled_;
  in.core = core_.get();
  if (identity_) in.pairing = Pairing{identity_->bridge_id, identity_->name, identity_->origin};
  return app::status(in);
}

// Works in two steps: a snapshot under mu_, then the store's reads without it, so a slow store
// does not hold up a switch or another reader.
Status Supervisor::CurrentStatus() {
  Status s;
  std::string bridge_id;
  bool running = false;
  std::vector<std::string> sibling_printers;
  {
    base::MutexLock lock(mu_);
    s = statusLocked();
    if (identity_) bridge_id = identity_->bridge_id;
    running = core_ != nullptr;
    // The node's lock is taken on its own: the core cannot be halted meanwhile.
    if (core_) sibling_printers = core_->SiblingPrinters();
  }
  // Without a pairing there is no bridge id to count for, so the offline part is left out.
  if (s.phase == kPhaseUnpaired) return s;
  // Read after mu_ is released, within the offline part's own deadline.
  StoreRoles source(*store_);
  // With no core there is no list of running printers to compare with; null says so, and no ticket
  // is then reported as stranded. An empty map would mean a core without printers.
  s.offline = offlineStatus(base::Context::Background(), source, bridge_id,
                            running ? &s.printers : nullptr, sibling_printers);
  return s;
}

Found Supervisor::LastFound() {
  bool paired = false;
  bool enabled = false;
  std::optional<discover::Result> search;
  {
    base::MutexLock lock(mu_);
    paired = identity_.has_value();
    enabled = enabled_;
    // Copied under mu_, which keeps the core from being halted meanwhile.
    if (core_) search = core_->LastSearch();
  }
  Found f;
  // Taken now and held by value, since the writer runs after this function has returned.
  f.as = [self = discover::Whoami()](base::JsonWriter& w) { discover::WriteSelf(w, self); };
  // Empty when no core runs, and also when a running core has no search to give.
  if (!search) {
    f.not_searching = notSearching(paired, enabled);
    return f;
  }
  f.at = search->at;
  f.swept_at = search->swept_at;
  for (const discover::Found& printer : search->printers) {
    // Each writer keeps its own copy of the printer, because `search` is gone by the time it runs.
    f.printers.push_back([printer](base::JsonWriter& w) { discover::WriteFound(w, printer); });
  }
  f.problems = std::move(search->problems);
  return f;
}

}  // namespace quarnel::app
