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

// The calls begun before `now` say nothing of the sibling any more. One that cannot be called
// stays so until a call works, which its pulls try every 4 seconds.
void forgetCalls(SibState& s, base::SteadyTime now) {
  s.counted_from = now;
  s.failing_since = base::kZeroSteadyTime;
  if (!s.unreachable) s.last_call = CallOutcome::kNone;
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
  const base::Duration gap = now - s.announced_at;
  const auto seconds =
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(gap).count(), 0);
  const std::uint64_t sent = seq - s.last_seq;
  // It restarted: far more than one a second since the last.
  if (sent > 2 + static_cast<std::uint64_t>(seconds)) return true;
  // It stood still (stopped, or its PC hung or slept) and goes on: announcements lost on the way,
  // or a way that was cut, leave the numbers it sent meanwhile, one every 2 seconds.
  return gap >= kBreakAfter && sent * 2 + 3 < static_cast<std::uint64_t>(seconds);
}

bool markHeard(SibState& s, base::SteadyTime now, base::WallTime wall, bool started_again) {
  const base::SteadyTime before = s.last_heard;
  if (now > s.last_heard) {
    s.last_heard = now;
    s.last_heard_at = wall;
  }
  // Only a start after one this bridge counted is a new start of the sibling's: the first
  // hearing after this bridge's own stop is where its counts begin again.
  if (started_again && !base::IsZero(before) && before >= s.counted_from) {
    if (!base::IsZero(s.returned_at) && now - s.returned_at < kRestartingWithin) {
      s.restarting = true;
    }
    s.returned_at = now;
  }
  if (base::IsZero(before) || started_again || now - before >= kBreakAfter) {
    // Heard anew: a new life, or the way to it was away. What its calls met meanwhile says
    // nothing of it now.
    forgetCalls(s, now);
    s.unbroken_since = now;
  } else if (base::IsZero(s.unbroken_since)) {
    s.unbroken_since = now;
  }
  if (!base::IsZero(s.heard_since)) return false;
  s.heard_since = now;
  return true;
}

void callFailed(SibState& s, base::SteadyTime began, base::SteadyTime now) {
  if (!isHeard(s, now) || began < s.counted_from) return;
  s.last_call = CallOutcome::kFailed;
  if (base::IsZero(s.failing_since)) s.failing_since = now;
}

void callAnswered(SibState& s) {
  s.last_call = CallOutcome::kAnswered;
  s.failing_since = base::kZeroSteadyTime;
}

bool probing(const SibState& s, base::SteadyTime now) {
  return s.unreachable || (s.standing && isHeard(s, now) && s.last_call != CallOutcome::kAnswered);
}

void countAgain(SibState& s, base::SteadyTime now) {
  forgetCalls(s, now);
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
    if (ranUnbroken(s) && s.last_call == CallOutcome::kAnswered) {
      s.standing = false;
      s.restarting = false;
      news.push_back(News::kBack);
    }
  } else if (s.restarting) {
    s.unreachable = false;
    s.standing = true;
    news.push_back(News::kRestarting);
  } else if (s.unreachable) {
    if (s.last_call == CallOutcome::kAnswered) {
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
