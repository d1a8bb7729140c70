// The node's tick: heard or silent, standing in, unreachable, due pulls, the relay pass,
// lending, and the hourly pruning of former siblings' copies.
#include "peers/internal/lives.h"
#include "peers/internal/pulls.h"
#include "peers/internal/receiver.h"
#include "peers/internal/relay.h"
#include "peers/internal/roster.h"
#include "peers/internal/tasks.h"

namespace quarnel::peers {

namespace {

constexpr base::Duration kFirstWait = std::chrono::seconds(1);
constexpr base::Duration kLongestWait = std::chrono::seconds(30);
constexpr base::Duration kUnchangedPullEvery = std::chrono::seconds(60);

// One piece of news of the sibling `name`; `cause`, of one that cannot be called, is why its last
// call that said why failed.
void logNews(const base::Logger& log, const std::string& name, News what,
             const std::string& cause) {
  const std::initializer_list<base::Attr> attrs = {{"sibling", name}};
  switch (what) {
    case News::kSilent:
      log.Warn("a sibling is silent: nothing from it for 10 seconds", attrs);
      break;
    case News::kStanding:
      log.Warn(
          "standing in for a silent sibling: its network printers print the pages' tickets here",
          attrs);
      break;
    case News::kRestarting:
      log.Warn(
          "a sibling keeps starting again (twice within a minute): its network printers print the "
          "pages' tickets here until it has run for 10 seconds",
          attrs);
      break;
    case News::kBack:
      log.Info("a sibling is heard again; this bridge no longer stands in for it", attrs);
      break;
    case News::kUnreachable: {
      constexpr std::string_view kLine =
          "a sibling is heard and cannot be called for 10 seconds: its network printers print the "
          "pages' tickets here";
      if (cause.empty()) {
        log.Warn(kLine, attrs);
      } else {
        log.Warn(kLine, {{"sibling", name}, {"error", cause}});
      }
      break;
    }
    case News::kReachable:
      log.Info(
          "a sibling can be called again; the pages' tickets for its printers are handed to it",
          attrs);
      break;
  }
}

}  // namespace

Standing Roster::stand() {
  struct Found {
    std::string name;
    News what;
    std::string cause;  // of one that cannot be called
  };
  std::vector<Found> news;
  Standing out;
  // Right after a stop of this bridge's own the receiver may not have run yet: a stop that the
  // watch has not woken to see is seen here, before anyone is taken for silent.
  const base::SteadyTime now = b_.steady();
  stops_.Look();
  const bool listening = listensAfterStop(stops_);
  {
    base::MutexLock lock(mu);
    countAgainAfterStops(now);
    for (const SibPtr& p : inOrder()) {
      SibState& s = state(p);
      for (const News n : judge(s, now, listening)) {
        news.push_back({s.info.name, n, n == News::kUnreachable ? s.failing_with : ""});
      }
      if (duePull(s, now)) {
        s.pulling = true;
        s.last_pull = now;
        out.pulls.push_back(p);
      }
    }
    out.any = !order_.empty();
  }
  bool lend_now = false;
  for (const Found& f : news) {
    logNews(b_.log, f.name, f.what, f.cause);
    lend_now = lend_now || f.what != News::kSilent;
  }
  if (lend_now) lend();
  out.changed = !news.empty();
  return out;
}

void Node::tick(const base::Context& ctx) {
  if (ctx.Done()) return;
  Standing standing = roster_->stand();
  const bool pass = standing.any && relay_->begin();
  receiver_->keepSeqs(ctx, false);
  pulls_->pruneCopies(ctx, basics_->steady(), basics_->now());
  if (standing.changed && basics_->config.changed) basics_->config.changed();
  for (SibPtr& p : standing.pulls) {
    working_->Start([this, ctx, p = std::move(p)] { pulls_->pull(ctx, p); });
  }
  if (pass) working_->Start([this, ctx] { relay_->pass(ctx); });
}

bool duePull(const SibState& s, base::SteadyTime now) {
  if (s.pulling || targetsOf(s).empty()) return false;
  const base::Duration since =
      base::IsZero(s.last_pull) ? base::Duration::max() : now - s.last_pull;
  // Little else calls one stood in for (its network printers' tickets print here, and a
  // receipt question comes only with a page's receipt): its pulls find out soon whether it can
  // be called.
  if (probing(s, now)) return since >= kProbeEvery;
  base::Duration wait = kFirstWait;
  if (s.failures > 0)
    wait = std::min(kProbeEvery * (1 << std::min(s.failures - 1, 3)), kLongestWait);
  if (since < wait) return false;
  if (!base::IsZero(s.announced_at) && now - s.announced_at < kProbeEvery) {
    return !s.pulled_once || s.announced_rev != s.pulled_rev || since >= kUnchangedPullEvery;
  }
  return since >= std::max(wait, kProbeEvery);
}

}  // namespace quarnel::peers
