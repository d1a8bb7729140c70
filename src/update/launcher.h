// The launcher: keeps the bridge running as its child process and tries the versions the
// bridge downloads.
//
// It starts the bridge program with the command `run`, choosing the program file from the
// update state: a downloaded version waiting for its trial, else the current downloaded
// version, else the installed program. A child that ends is started again after a wait that
// doubles with each quick failure (1 s up to 30 s; a run of more than a minute resets it); one
// that ends with exit code 75 while a version is pending has staged an update, whose version is
// started at once. A version on trial must become healthy (the `healthy` probe, every
// trial/60) within the trial, else it goes on the failed list and the previous choice runs
// again; ending during the trial fails it too, unless it staged a version newer than itself. A newly installed
// program that is newer than the current download is tried the same way before it replaces
// it.
//
// The launcher never runs bridge code itself; it meets the child only through the update
// files, the child's standard input and output, and the probe. `Run` is one task and must not
// be called twice at once; the options must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "update/state.h"

namespace quarnel::update {

class Child;

struct LauncherOptions {
  std::string data_dir;
  std::string installed;          // the installed program's file: the launcher's own
  std::string installed_version;  // its version
  std::vector<std::string> args;  // the child's: run --data-dir D --control A
  // Whether the child answers as `version`, healthy; asked with the launcher's signal.
  std::function<bool(const base::Context& ctx, const std::string& version)> healthy;
  base::Duration trial{0};  // 60 s when zero
  // Where the child's output goes; none: the launcher's own standard output and error.
  std::shared_ptr<base::LogSink> output;
  base::Logger log;
  base::Duration backoff{0};  // the first wait before a restart; 1 s when zero
};

// The wait before the next start after `count` quick failures: `first` doubled per count
// while below 30 s, and never more than 30 s.
base::Duration Backoff(base::Duration first, int count);

class Launcher {
 public:
  explicit Launcher(LauncherOptions options);

  // Runs until `ctx` ends, then stops the child (its input closed, killed 30 s later).
  void Run(const base::Context& ctx);

 private:
  enum class Trial { kHealthy, kNotHealthy, kStaged, kCancelled };

  void adopt();
  // Reads the state, dropping versions of the wrong shape; none and an error on failure.
  base::Result<State> load() const;
  // Reads the state again right before a write, so that what the child wrote since (a version
  // it staged) is kept, applies `change` and writes it. A state that cannot be read is not
  // written over.
  base::Status saveMerged(const std::function<void(State&)>& change);
  Trial trial(const base::Context& ctx, Child& child, const std::string& version);
  // Settles the trial of a child just started: false when the loop begins again at once
  // (the version was given up, it staged an update, or `ctx` ended, which ends the loop there),
  // true when the child runs on.
  bool tried(const base::Context& ctx, Child& child, const State& s, const std::string& chosen,
             bool installed_trial, int& count);
  void drop(const std::string& version, bool on_trial);
  void installedFailed(const State& state);
  void record();
  std::string label(const std::string& version) const;
  // Whether update.json now names a version waiting for its trial (one not given up in this
  // run); and whether that version is newer than `version`, the one on trial.
  bool pendingNow() const;
  bool stagedNewer(const std::string& version) const;
  // Waits `backoff` of `count`; false when `ctx` ended first.
  bool pause(const base::Context& ctx, int count) const;

  const LauncherOptions o_;
  bool trying_installed_ = false;
  // Versions given up in this run: each is tried at most once, even when the update state
  // cannot be written.
  std::set<std::string> dropped_;
};

}  // namespace quarnel::update
