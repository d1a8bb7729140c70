// The searcher's task: searches on their schedule, sweeps at the start and when asked at most once
// a minute, the latest result kept with the last sweep's network printers, and each search logged.
#include "discover/searcher.h"

#include <algorithm>

#include "discover/internal/tidy.h"

namespace quarnel::discover {

Searcher::Searcher(SearchFn search, base::Logger log, SearcherOptions options, SearcherHooks hooks)
    : search_(std::move(search)),
      log_(std::move(log)),
      options_(options),
      hooks_(std::move(hooks)) {}

// Leaves a note that Run takes up once the rest after a search is over; a sweeping search takes it
// away at its end.
void Searcher::Ask() { asked_.Notify(); }

Result Searcher::Latest() const {
  base::MutexLock lock(mu_);
  return latest_;
}

// The hook can refuse at any time. After that a zero last_sweep means no sweep has ended yet, so
// the first has no rest to keep; with a rest of 60 s, one that ended 59 s ago still refuses.
bool Searcher::maySweep(base::SteadyTime last_sweep) const {
  if (hooks_.can_sweep && !hooks_.can_sweep()) return false;
  return base::IsZero(last_sweep) || options_.steady() - last_sweep >= options_.sweep_rest;
}

void Searcher::Run(const base::Context& ctx) {
  const base::SteadyTime patient_until = options_.steady() + options_.patience;
  // Gives the hook time to allow a sweep, so that the first search can be a sweeping one. When
  // patience runs out, the search goes ahead without it and the sweep stays owed.
  while (hooks_.can_sweep && !hooks_.can_sweep() && options_.steady() < patient_until) {
    if (!ctx.SleepFor(std::chrono::milliseconds(50))) return;
  }

  // Set from the start, so the first sweep needs no Ask. Only a finished sweeping search clears
  // it, so a request that may not sweep yet survives the searches in between.
  bool owed = true;
  std::vector<Found> kept_tcp;  // the last sweep's network printers
  base::WallTime kept_swept_at = base::kZeroTime;       // dated: shown with the result
  base::SteadyTime last_sweep = base::kZeroSteadyTime;  // when the last sweeping search ended
  for (;;) {
    const base::SteadyTime start = options_.steady();
    const bool sweeping = owed && maySweep(last_sweep);
    Result r = search_(ctx, sweeping);
    // Checked before anything is stored, so a search cut short by the end never replaces the
    // latest result.
    if (ctx.Done()) return;
    const base::Duration took = options_.steady() - start;
    if (sweeping) {
      last_sweep = options_.steady();
      asked_.TryTake();  // a request made during a sweeping search is served by it
      // Taken even when zero, as when the network search is switched off: the sweep then counts as
      // done and the kept printers are dropped.
      kept_swept_at = r.swept_at;
      kept_tcp.clear();
      std::copy_if(r.printers.begin(), r.printers.end(), std::back_inserter(kept_tcp),
                   [](const Found& f) { return f.transport == "tcp"; });
      owed = false;
    } else {
      // The search tidied only its own finds, so the list joined with the kept printers is tidied
      // again as a whole.
      std::vector<Found> all = r.printers;
      all.insert(all.end(), kept_tcp.begin(), kept_tcp.end());
      Tidied t = tidy(all);
      r.printers = std::move(t.kept);
      r.problems.insert(r.problems.end(), t.problems.begin(), t.problems.end());
    }
    r.swept_at = kept_swept_at;
    {
      base::MutexLock lock(mu_);
      // The lock covers just this copy; the hook below runs without it and may call Latest.
      latest_ = r;
    }
    log(r, sweeping && !base::IsZero(r.swept_at), took);
    if (hooks_.on_result) hooks_.on_result();

    // Ask does not shorten this sleep; its note waits until the rest is over.
    if (!ctx.SleepFor(options_.rest)) return;
    // The rest is already spent, so 15 min less 10 s leaves 14 min 50 s; a rest longer than the
    // interval gives zero, not a negative wait.
    const base::SteadyTime until =
        options_.steady() + std::max(options_.every - options_.rest, base::Duration(0));
    for (;;) {
      if (owed && maySweep(last_sweep)) break;
      const base::Duration left = until - options_.steady();
      if (left <= base::Duration(0)) break;
      // Waits in short slices, because nothing notifies this task when the hook starts to allow a
      // sweep or the sweep rest runs out.
      const base::Wake::Woke woke = asked_.WaitFor(ctx, std::min(left, options_.look_every));
      if (woke == base::Wake::Woke::kCancelled) return;
      if (woke == base::Wake::Woke::kNotified) {
        // Leaves the wait even if a sweep may not run yet: a plain search starts now, and the
        // sweep follows when allowed.
        owed = true;
        break;
      }
    }
  }
}

void Searcher::log(const Result& r, bool swept, base::Duration took) const {
  std::int64_t queues = 0;
  std::int64_t serial = 0;
  std::int64_t network = 0;
  for (const Found& f : r.printers) {
    // Each comparison adds 0 or 1.
    queues += f.transport == "queue";
    serial += f.transport == "serial";
    network += f.transport == "tcp";
  }
  const auto ms = std::chrono::round<std::chrono::milliseconds>(took);
  if (r.problems.empty()) {
    log_.Info("searched for printers", {{"queues", queues},
                                        {"serial ports", serial},
                                        {"on the network", network},
                                        {"network swept", swept},
                                        {"took", ms}});
    return;
  }
  log_.Warn("searched for printers, not everywhere", {{"queues", queues},
                                                      {"serial ports", serial},
                                                      {"on the network", network},
                                                      {"network swept", swept},
                                                      {"took", ms},
                                                      {"problems", r.problems}});
}

}  // namespace quarnel::discover
