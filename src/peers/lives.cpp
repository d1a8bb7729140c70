// A sibling's lives: hearing it, its calls, this bridge's own stops, and the tick's decision.
#include "peers/internal/lives.h"

#include <algorithm>

namespace quarnel::peers {

namespace {

// The stretch heard without a break ran for 10 seconds: it was heard 10 seconds after the
// stretch began, with no break in between and within one life.
bool ranUnbroken(const SibState& s) {
  return !base::IsZero(s.unbroken_since) && s.last_heard - s.unbroken_since >= kStandAfter;
}

// A new life begins at `now`: what its calls did before says nothing of it now. A stand-in for
// one that cannot be called waits for a call that works, which its pulls soon try.
void newLife(SibState& s, base::SteadyTime now) {
  s.counted_from = now;
  s.failing_since = base::kZeroSteadyTime;
  if (!s.unreachable) s.calls_fail = false;
  s.unbroken_since = now;
}

}  // namespace

bool isHeard(const SibState& s, base::SteadyTime now) {
  return !base::IsZero(s.last_heard) && now - s.last_heard < kHeardWithin;
}

base::SteadyTime silentFrom(const SibState& s) {
  return base::IsZero(s.last_heard) ? s.known : s.last_heard + kHeardWithin;
}

bool standsIn(const SibState& s) { return s.standing || s.unreachable; }

bool startedAgain(const SibState& s, std::uint64_t seq, base::SteadyTime now) {
  if (base::IsZero(s.announced_at) || !s.seq_seen) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - s.announced_at);
  const std::uint64_t at_most =
      2 + static_cast<std::uint64_t>(std::max<std::int64_t>(seconds.count(), 0));
  return seq - s.last_seq > at_most;
}

bool markHeard(SibState& s, base::SteadyTime now, base::WallTime wall, bool started_again) {
  const base::SteadyTime before = s.last_heard;
  if (now > s.last_heard) {
    s.last_heard = now;
    s.last_heard_at = wall;
  }
  const bool broke = !base::IsZero(before) && now - before >= kBreakAfter;
  if (base::IsZero(before) || broke || started_again) {
    // Only a start after one this bridge counted is a new start of the sibling's: the first
    // hearing after this bridge's own stop is where its counts begin again.
    if (!base::IsZero(before) && before >= s.counted_from) {
      if (!base::IsZero(s.returned_at) && now - s.returned_at < kRestartingWithin) {
        s.restarting = true;
      }
      s.returned_at = now;
    }
    newLife(s, now);
  } else if (base::IsZero(s.unbroken_since)) {
    s.unbroken_since = now;
  }
  if (!base::IsZero(s.heard_since)) return false;
  s.heard_since = now;
  return true;
}

void callFailed(SibState& s, base::SteadyTime began, base::SteadyTime now) {
  if (!isHeard(s, now) || began < s.counted_from) return;
  s.calls_fail = true;
  if (base::IsZero(s.failing_since)) s.failing_since = now;
}

void callAnswered(SibState& s) {
  s.calls_fail = false;
  s.failing_since = base::kZeroSteadyTime;
}

void countAgain(SibState& s, base::SteadyTime now) {
  s.counted_from = now;
  s.failing_since = base::kZeroSteadyTime;
  s.unbroken_since = base::kZeroSteadyTime;
  s.returned_at = base::kZeroSteadyTime;
  s.restarting = false;
}

std::vector<News> judge(SibState& s, base::SteadyTime now, bool listening) {
  std::vector<News> news;
  const bool heard = isHeard(s, now);
  if (!heard) {
    if (listening) return news;
    if (!base::IsZero(s.heard_since)) {
      s.heard_since = base::kZeroSteadyTime;
      news.push_back(News::kSilent);
      // One that could not be called and falls silent is stood in for all along: its tickets
      // go to no silent sibling in between.
      if (s.unreachable) {
        s.unreachable = false;
        s.standing = true;
      }
    }
    if (!s.standing && now - silentFrom(s) >= kStandAfter) {
      s.standing = true;
      news.push_back(News::kStanding);
    }
    return news;
  }
  if (s.standing) {
    if (ranUnbroken(s) && !s.calls_fail) {
      s.standing = false;
      s.restarting = false;
      news.push_back(News::kBack);
    }
  } else if (s.restarting) {
    s.unreachable = false;
    s.standing = true;
    news.push_back(News::kRestarting);
  } else if (s.unreachable) {
    if (!s.calls_fail) {
      s.unreachable = false;
      news.push_back(News::kReachable);
    }
  } else if (!base::IsZero(s.failing_since) && now - s.failing_since >= kStandAfter) {
    s.unreachable = true;
    news.push_back(News::kUnreachable);
  }
  return news;
}

}  // namespace quarnel::peers
