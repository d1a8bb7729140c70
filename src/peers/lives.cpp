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
void ignoreCallsBefore(SibState& s, base::SteadyTime now) {
  s.counted_from = now;
  s.last_call = CallOutcome::kNone;
}

// A new life, or a new count after this bridge's own stop: what its calls met before says
// nothing, not even how long they had failed.
void forgetCalls(SibState& s, base::SteadyTime now) {
  ignoreCallsBefore(s, now);
  s.failing_since = base::kZeroSteadyTime;
  s.failing_with.clear();
}

// Heard at `now` after it was last heard at `before`: whether it was away in between (a break).
// A silence is one in any case. A shorter gap is one only while its announcements arrive here,
// one every 2 seconds, so that three of them were lost; a sibling heard only through calls, its
// own or answered ones, keeps no rhythm that a gap would break.
bool breakBetween(const SibState& s, base::SteadyTime before, base::SteadyTime now) {
  const bool announcing = !base::IsZero(s.announced_at) && before - s.announced_at < kBreakAfter;
  return now - before >= kHeardWithin || (announcing && now - before >= kBreakAfter);
}

std::int64_t wholeSeconds(base::Duration d) {
  return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0);
}

}  // namespace

bool isHeard(const SibState& s, base::SteadyTime now) {
  return !base::IsZero(s.last_heard) && now - s.last_heard < kHeardWithin;
}

base::SteadyTime silentFrom(const SibState& s) {
  return base::IsZero(s.last_heard) ? s.known : s.last_heard + kHeardWithin;
}

bool standsIn(const SibState& s) { return s.standing || s.unreachable; }

bool startedAgain(const SibState& s, std::uint64_t seq, base::WallTime stamp,
                  base::SteadyTime arrived) {
  // An announcement that follows one that arrived before the end of this bridge's own stop only
  // sets where the numbers are read from: nothing is compared with what arrived while this
  // bridge did not run, nor with what it took before. So the first announcement that arrived
  // after the stop is the first compared with.
  if (!s.seq_seen || base::IsZero(s.announced_at) || s.announced_at < s.own_stop_ended) {
    return false;
  }
  // The time between the two by the sibling's own stamps, or between their arrival here where
  // that is longer, so that a step of the sibling's clock makes no new start either. Neither
  // changes with this bridge's limits' drops, nor with a wait in its socket where the socket
  // dates the arrivals.
  const std::int64_t seconds =
      std::max(wholeSeconds(stamp - s.announced_stamp), wholeSeconds(arrived - s.announced_at));
  return seq - s.last_seq > kRestartLeap + static_cast<std::uint64_t>(seconds);
}

bool markHeard(SibState& s, base::SteadyTime now, base::WallTime wall, bool started_again) {
  const base::SteadyTime before = s.last_heard;
  if (now > s.last_heard) {
    s.last_heard = now;
    s.last_heard_at = wall;
  }
  if (started_again) {
    if (!base::IsZero(s.returned_at) && now - s.returned_at < kRestartingWithin) {
      s.restarting = true;
    }
    s.returned_at = now;
  }
  if (base::IsZero(before) || started_again) {
    // A new life: what its calls met before says nothing of it.
    forgetCalls(s, now);
    s.unbroken_since = now;
  } else if (breakBetween(s, before, now)) {
    // Heard after a break: it, or the way to it, was away, so the calls begun before say nothing.
    // How long its calls have failed holds, for the next one that fails.
    ignoreCallsBefore(s, now);
    s.unbroken_since = now;
  } else if (base::IsZero(s.unbroken_since)) {
    s.unbroken_since = now;
  }
  if (!base::IsZero(s.heard_since)) return false;
  s.heard_since = now;
  return true;
}

bool callFailed(SibState& s, base::SteadyTime began, base::SteadyTime now, std::string_view cause) {
  if (!isHeard(s, now) || began < s.counted_from) return false;
  s.last_call = CallOutcome::kFailed;
  if (base::IsZero(s.failing_since)) s.failing_since = now;
  if (!cause.empty()) s.failing_with = cause;
  return true;
}

void callAnswered(SibState& s) {
  s.last_call = CallOutcome::kAnswered;
  s.failing_since = base::kZeroSteadyTime;
  s.failing_with.clear();
}

bool probing(const SibState& s, base::SteadyTime now) {
  return s.unreachable || (s.standing && isHeard(s, now) && s.last_call != CallOutcome::kAnswered);
}

void countAgain(SibState& s, base::SteadyTime now) {
  s.own_stop_ended = now;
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
  } else if (s.last_call == CallOutcome::kFailed && now - s.failing_since >= kStandAfter) {
    s.unreachable = true;
    news.push_back(News::kUnreachable);
  }
  return news;
}

}  // namespace quarnel::peers
