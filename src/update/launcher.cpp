// The launcher's loop: choosing the program file from the update state, starting the bridge,
// backing off after quick failures, and trying a pending or newly installed version until it is
// healthy or failed.
#include "update/launcher.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/duration.h"
#include "base/quote.h"
#include "base/sys_error.h"
#include "update/internal/child.h"
#include "update/internal/installed.h"
#include "update/internal/versions.h"
#include "update/manifest.h"

namespace quarnel::update {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kMaxBackoff = 30s;
// A run longer than this resets the wait before the next start.
constexpr base::Duration kLongRun = 60s;
constexpr int kStagedExit = 75;

}  // namespace

base::Duration Backoff(base::Duration first, int count) {
  base::Duration d = first;
  for (int i = 0; i < count && d < kMaxBackoff; ++i) d *= 2;
  return std::min(d, kMaxBackoff);
}

Launcher::Launcher(LauncherOptions options)
    : o_([&] {
        if (options.trial.count() == 0) options.trial = 60s;
        if (options.backoff.count() == 0) options.backoff = 1s;
        return std::move(options);
      }()) {}

base::Result<State> Launcher::load() const {
  QUARNEL_ASSIGN_OR_RETURN(State s, LoadState(o_.data_dir));
  // A version names a folder: anything but a version's shape would lead out of it.
  for (std::string* v : {&s.current, &s.pending}) {
    if (v->empty() || VersionShaped(*v)) continue;
    o_.log.Warn("the update state names a version of the wrong shape; it is dropped",
                {{"version", base::Quote(*v)}});
    v->clear();
  }
  return s;
}

base::Status Launcher::saveMerged(const std::function<void(State&)>& change) {
  QUARNEL_ASSIGN_OR_RETURN(State s, load());
  change(s);
  return SaveState(o_.data_dir, s);
}

std::string Launcher::label(const std::string& version) const {
  if (!version.empty()) return version;
  if (o_.installed_version.empty()) return "installed";
  return o_.installed_version + " (installed)";
}

void Launcher::record() {
  if (base::Status s = recordInstalled(o_.data_dir, o_.installed_version); !s.Ok()) {
    o_.log.Error("could not record the installed version", {{"error", s.Err()}});
  }
}

void Launcher::adopt() {
  const std::string& installed = o_.installed_version;
  if (installed.empty() || installed == installedSeen(o_.data_dir)) return;
  auto read = load();
  if (!read.Ok()) return;  // the next start of the launcher tries again
  const State& s = *read;
  if (!s.pending.empty() && newer(installed, s.pending)) {
    o_.log.Info(
        "a newer version was installed; the downloaded version waiting for its trial is set "
        "aside",
        {{"installed", installed}, {"pending", s.pending}});
    const base::Status saved = saveMerged([&](State& now) {
      if (now.pending == s.pending) now.pending.clear();
    });
    if (!saved.Ok())
      o_.log.Error("could not set the pending version aside", {{"error", saved.Err()}});
  }
  if (!s.current.empty() && newer(installed, s.current)) {
    o_.log.Info("a newer version was installed; it is tried before it replaces the downloaded one",
                {{"installed", installed}, {"downloaded", s.current}});
    trying_installed_ = true;  // installed-version is written when that trial ends
    return;
  }
  if (!s.current.empty()) {
    o_.log.Info("the downloaded version is not older than the installed one, and runs on",
                {{"installed", installed}, {"downloaded", s.current}});
  }
  record();
}

void Launcher::drop(const std::string& version, bool on_trial) {
  dropped_.insert(version);
  const base::Status saved = saveMerged([&](State& s) {
    if (on_trial) {
      if (!s.HasFailed(version)) s.failed.push_back(version);
      if (s.pending == version) s.pending.clear();
    } else if (s.current == version) {
      s.current.clear();  // the installed program runs
    }
  });
  if (!saved.Ok()) {
    o_.log.Error("could not record a dropped version",
                 {{"version", version}, {"error", saved.Err()}});
  }
}

void Launcher::installedFailed(const State& state) {
  o_.log.Error("the installed version did not become healthy in time; going back",
               {{"installed", o_.installed_version},
                {"back to", state.current},
                {"trial", base::DurationText(o_.trial)}});
  trying_installed_ = false;
  record();
}

bool Launcher::pendingNow() const {
  auto read = load();
  return read.Ok() && !read->pending.empty() && dropped_.count(read->pending) == 0;
}

bool Launcher::stagedNewer(const std::string& version) const {
  auto read = load();
  if (!read.Ok()) return false;
  const std::string& pending = read->pending;
  return !pending.empty() && pending != version && dropped_.count(pending) == 0 &&
         newer(pending, version);
}

bool Launcher::pause(const base::Context& ctx, int count) const {
  return ctx.SleepFor(Backoff(o_.backoff, count));
}

Launcher::Trial Launcher::trial(const base::Context& ctx, Child& child,
                                const std::string& version) {
  const base::Duration every = o_.trial / 60;
  const base::SteadyTime start = base::SteadyClock::now();
  const base::SteadyTime end = start + o_.trial;
  base::SteadyTime tick = start + every;
  for (;;) {
    const bool ended = child.WaitUntil(ctx, std::min(tick, end));
    if (ctx.Done()) {
      child.Stop();
      return Trial::kCancelled;
    }
    // A child that staged a newer version during its trial stopped for it: not a failure. Any
    // other end, an exit code 75 with no such version among them, fails the trial: else a
    // version that ends so would be tried again at once, for ever.
    if (ended) return stagedNewer(version) ? Trial::kStaged : Trial::kNotHealthy;
    base::SteadyTime now = base::SteadyClock::now();
    if (now >= end) return Trial::kNotHealthy;
    if (now < tick) continue;
    if (o_.healthy && o_.healthy(ctx, version)) return Trial::kHealthy;
    // Of the ticks that fell due during the probe, one waits and the others are dropped.
    now = base::SteadyClock::now();
    tick += every;
    if (tick < now) tick = now;
  }
}

bool Launcher::tried(const base::Context& ctx, Child& child, const State& s,
                     const std::string& chosen, bool installed_trial, int& count) {
  const std::string version = installed_trial ? o_.installed_version : chosen;
  const Trial t = trial(ctx, child, version);
  if (t == Trial::kCancelled) {
    // The launcher's own stop ended the trial and the child with it: no verdict on the
    // version, whose trial the launcher's next start begins again.
    o_.log.Info("the launcher stopped the bridge during its trial", {{"version", label(chosen)}});
    return false;
  }
  if (t == Trial::kStaged) {
    o_.log.Info("the bridge staged an update and stopped for it");
    count = 0;
    return false;
  }
  if (t == Trial::kHealthy && installed_trial) {
    o_.log.Info("the installed version is healthy and is now the one in use",
                {{"installed", o_.installed_version}, {"instead of", s.current}});
    const base::Status saved = saveMerged([&](State& now) {
      now.previous = s.current;
      now.current.clear();
    });
    if (!saved.Ok()) {
      o_.log.Error("could not record the installed version as the one in use",
                   {{"error", saved.Err()}});
    }
    trying_installed_ = false;
    record();
  } else if (t == Trial::kHealthy) {
    o_.log.Info("the new version is healthy and is now the current one", {{"version", chosen}});
    const base::Status saved = saveMerged([&](State& now) {
      now.previous = s.current;
      now.current = chosen;
      if (now.pending == chosen) now.pending.clear();  // else the child staged a newer one
    });
    if (!saved.Ok()) {
      o_.log.Error("could not record the new version as current", {{"error", saved.Err()}});
    }
  } else if (t == Trial::kNotHealthy && installed_trial) {
    child.Stop();
    installedFailed(s);
    return false;
  } else if (t == Trial::kNotHealthy) {
    o_.log.Error("the new version did not become healthy in time; going back",
                 {{"version", chosen},
                  {"back to", label(s.current)},
                  {"trial", base::DurationText(o_.trial)}});
    child.Stop();
    drop(chosen, true);
    return false;
  }
  return true;
}

void Launcher::Run(const base::Context& ctx) {
  adopt();
  int count = 0;
  for (;;) {
    if (ctx.Done()) return;
    State s;
    if (auto read = load(); read.Ok()) {
      s = std::move(read).Value();
    } else {
      o_.log.Error("could not read the update state; running the installed version",
                   {{"error", read.Err()}});
    }
    // A version given up before in this run stays given up, even when that was not recorded.
    if (dropped_.count(s.pending) != 0) s.pending.clear();
    if (dropped_.count(s.current) != 0) s.current.clear();

    const bool installed_trial = trying_installed_ && s.pending.empty();
    const std::string chosen = installed_trial ? "" : !s.pending.empty() ? s.pending : s.current;
    const bool on_trial = !s.pending.empty() || installed_trial;
    const std::string program = chosen.empty() ? o_.installed : Executable(o_.data_dir, chosen);

    if (struct stat st{}; !chosen.empty() && ::stat(program.c_str(), &st) != 0) {
      o_.log.Error("a version's executable is missing; it is dropped",
                   {{"version", chosen}, {"error", base::SysError("stat " + program, errno)}});
      drop(chosen, on_trial);
      continue;
    }
    auto started = Child::Start(program, o_.args, o_.output);
    if (!started.Ok()) {
      o_.log.Error("could not start the bridge",
                   {{"executable", program}, {"error", started.Err()}});
      if (installed_trial) {
        installedFailed(s);
      } else if (!chosen.empty()) {
        drop(chosen, on_trial);
      } else {
        if (!pause(ctx, count)) return;
        ++count;
      }
      continue;
    }
    std::unique_ptr<Child> child = std::move(started).Value();
    o_.log.Info("the bridge was started", {{"version", label(chosen)}, {"on trial", on_trial}});

    if (on_trial && !tried(ctx, *child, s, chosen, installed_trial, count)) continue;

    const base::SteadyTime began = base::SteadyClock::now();
    while (!child->WaitUntil(ctx, began + std::chrono::hours(24 * 365))) {
      if (ctx.Done()) {
        child->Stop();
        return;
      }
    }
    const int code = child->Code();
    if (code == kStagedExit && pendingNow()) {
      o_.log.Info("the bridge staged an update and stopped for it");
      count = 0;
      continue;
    }
    // An exit code 75 with nothing pending is a stop like any other: it waits its turn.
    o_.log.Error("the bridge stopped by itself; it is started again", {{"exit code", code}});
    if (base::SteadyClock::now() - began > kLongRun) count = 0;
    if (!pause(ctx, count)) return;
    ++count;
  }
}

}  // namespace quarnel::update
