// The node's tick: heard or silent, standing in, unreachable, due pulls, the relay pass,
// lending, and the hourly pruning of former siblings' copies.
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

enum class What { kSilent, kStanding, kBack, kUnreachable, kReachable };

struct News {
  std::string name;
  What what;
};

void logNews(const base::Logger& log, const News& n) {
  const std::initializer_list<base::Attr> attrs = {{"sibling", n.name}};
  switch (n.what) {
    case What::kSilent:
      log.Warn("a sibling is silent: nothing from it for 10 seconds", attrs);
      break;
    case What::kStanding:
      log.Warn(
          "standing in for a silent sibling: its network printers print the pages' tickets here",
          attrs);
      break;
    case What::kBack:
      log.Info("a sibling is heard again; this bridge no longer stands in for it", attrs);
      break;
    case What::kUnreachable:
      log.Warn(
          "a sibling is heard and cannot be called for 10 seconds: its network printers print the "
          "pages' tickets here",
          attrs);
      break;
    case What::kReachable:
      log.Info(
          "a sibling can be called again; the pages' tickets for its printers are handed to it",
          attrs);
      break;
  }
}

}  // namespace

Standing Roster::stand() {
  const base::SteadyTime now = b_.steady();
  std::vector<News> news;
  Standing out;
  // Right after a stop of this bridge's own the receiver may not have run yet: a stop that the
  // watch has not woken to see is seen here, before anyone is taken for silent.
  stops_.look();
  const bool listening = stops_.listening();
  {
    base::MutexLock lock(mu);
    for (const SibPtr& p : inOrder()) {
      SibState& s = state(p);
      const bool heard_now = isHeard(s, now);
      // Meanwhile one not heard since is left as it was: neither silent nor callable again.
      if (heard_now || !listening) {
        if (!heard_now && !base::IsZero(s.heard_since)) {
          s.heard_since = base::kZeroSteadyTime;
          s.failing_since = base::kZeroSteadyTime;
          news.push_back({s.info.name, What::kSilent});
        }
        if (!s.standing && !heard_now && now - silentFrom(s) >= kStandAfter) {
          s.standing = true;
          news.push_back({s.info.name, What::kStanding});
        } else if (s.standing && heard_now && now - s.heard_since >= kStandAfter) {
          s.standing = false;
          news.push_back({s.info.name, What::kBack});
        }
        const bool unreachable =
            heard_now && !base::IsZero(s.failing_since) && now - s.failing_since >= kStandAfter;
        if (unreachable != s.unreachable) {
          s.unreachable = unreachable;
          news.push_back({s.info.name, unreachable ? What::kUnreachable : What::kReachable});
        }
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
  for (const News& n : news) {
    logNews(b_.log, n);
    lend_now = lend_now || n.what != What::kSilent;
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
  // Nothing else calls one taken as unreachable (its tickets print here, no receipt is asked of
  // it): its pulls find out soon when it can be called again.
  if (s.unreachable) return since >= kProbeEvery;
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
