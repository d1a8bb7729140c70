// The pulls and copies: copying a sibling's handed-out order numbers and offline intents into
// this bridge's store from the sibling's cursors, telling the rest of the bridge which intents
// were newly copied, and dropping once an hour the copies of bridges that are no siblings any
// more.
//
// Thread-safety: any thread; one pull per sibling at a time (the roster's `pulling` says which
// run). The callback of newly copied keys sits under the part's own lock and is called outside
// it. The basics, the roster, the calls and the messages said once must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "peers/internal/basics.h"
#include "peers/internal/calls.h"
#include "peers/internal/roster.h"

namespace quarnel::peers {

class Pulls {
 public:
  Pulls(const Basics& basics, Roster& roster, Calls& calls, Once& once)
      : b_(basics), roster_(roster), calls_(calls), once_(once), copied_(basics.config.copied) {}

  // Copies the sibling's numbers and intents from its cursors; clears `pulling` at its end.
  void pull(const base::Context& ctx, const SibPtr& s) EXCLUDES(roster_.mu, mu_);
  void setCopied(std::function<void(const std::vector<std::string>& keys)> copied) EXCLUDES(mu_);
  // Once an hour from the first call: the copies of former siblings older than a week go.
  void pruneCopies(const base::Context& ctx, base::SteadyTime now, base::WallTime wall)
      EXCLUDES(roster_.mu, mu_);

 private:
  class Pass;  // one pull of one sibling

  // Keeps the cursors when the record is still current; an intents cursor also ends the
  // failures.
  void keepCursors(const SibPtr& s, std::int64_t numbers, std::optional<std::int64_t> intents,
                   bool complete, std::int64_t announced) EXCLUDES(roster_.mu);
  // A call of the pull that began at `began` failed with `err`; `node_ctx` is the node's, whose
  // end cuts a pull off.
  void pullFailed(const base::Context& node_ctx, const SibPtr& s, base::SteadyTime began,
                  const base::Error& err) EXCLUDES(roster_.mu);
  void tellCopied(const std::vector<std::string>& keys) EXCLUDES(mu_);

  const Basics& b_;
  Roster& roster_;
  Calls& calls_;
  Once& once_;
  base::Mutex mu_;
  std::function<void(const std::vector<std::string>&)> copied_ GUARDED_BY(mu_);
  base::SteadyTime pruned_at_ GUARDED_BY(mu_) = base::kZeroSteadyTime;
};

}  // namespace quarnel::peers
