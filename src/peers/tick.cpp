// The node's tick: heard or silent, standing in, unreachable, due pulls, the relay pass,
// lending, and the hourly pruning of former siblings' copies.
#include "peers/internal/sib.h"

namespace quarnel::peers {

namespace {

constexpr base::Duration kFirstWait = std::chrono::seconds(1);
constexpr base::Duration kLongestWait = std::chrono::seconds(30);
constexpr base::Duration kUnchangedPullEvery = std::chrono::seconds(60);
constexpr base::Duration kPruneEvery = std::chrono::hours(1);
constexpr base::Duration kCopiesKept = std::chrono::hours(24 * 7);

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

void Node::tick(const base::Context& ctx) {
  if (ctx.Done()) return;
  const base::TimePoint now = steady_();
  std::vector<News> news;
  std::vector<SibPtr> pulls;
  bool pass = false;
  {
    base::MutexLock lock(mu_);
    for (const std::string& id : order_) {
      const SibPtr& p = siblings_.at(id);
      Sib& s = *p;
      const bool heard_now = isHeard(s, now);
      if (!heard_now && !base::IsZero(s.heard_since)) {
        s.heard_since = base::kZeroTime;
        s.failing_since = base::kZeroTime;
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
      if (duePull(s, now)) {
        s.pulling = true;
        s.last_pull = now;
        pulls.push_back(p);
      }
    }
    pass = !relaying_ && !order_.empty();
    if (pass) relaying_ = true;
  }
  bool lend_now = false;
  for (const News& n : news) {
    logNews(log_, n);
    lend_now = lend_now || n.what != What::kSilent;
  }
  if (lend_now) lend();
  keepSeqs(ctx, false);
  pruneCopies(ctx, now, now_());
  if (!news.empty() && config_.changed) config_.changed();
  for (SibPtr& p : pulls) {
    working_.Start([this, ctx, p = std::move(p)] { pull(ctx, p); });
  }
  if (pass) working_.Start([this, ctx] { relay(ctx); });
}

bool Node::duePull(const Sib& s, base::TimePoint now) const {
  if (s.pulling || targets(s).empty()) return false;
  const base::Duration since =
      base::IsZero(s.last_pull) ? base::Duration::max() : now - s.last_pull;
  base::Duration wait = kFirstWait;
  if (s.failures > 0)
    wait = std::min(kProbeEvery * (1 << std::min(s.failures - 1, 3)), kLongestWait);
  if (since < wait) return false;
  if (!base::IsZero(s.announced_at) && now - s.announced_at < kProbeEvery) {
    return !s.pulled_once || s.announced_rev != s.pulled_rev || since >= kUnchangedPullEvery;
  }
  return since >= std::max(wait, kProbeEvery);
}

void Node::pruneCopies(const base::Context& ctx, base::TimePoint now, base::TimePoint wall) {
  std::vector<std::string> keep;
  {
    base::MutexLock lock(mu_);
    if (base::IsZero(pruned_at_)) pruned_at_ = now;
    if (now - pruned_at_ < kPruneEvery) return;
    pruned_at_ = now;
    keep = order_;
  }
  auto pruned = config_.store->PruneCopies(ctx.Detached(), keep, wall - kCopiesKept);
  if (!pruned.Ok()) {
    log_.Warn("could not drop the copies of bridges that are no siblings any more",
              {{"error", pruned.Err()}});
  } else if (*pruned > 0) {
    log_.Info("dropped the copies of bridges that are no siblings any more", {{"count", *pruned}});
  }
}

}  // namespace quarnel::peers
