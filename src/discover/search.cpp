// One printer search: its kinds run side by side under one time limit, a late or failed kind's
// problem noted, the finds tidied, and no network sweep when QUARNEL_NETWORK_SEARCH is "off".
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/duration.h"
#include "base/mutex.h"
#include "discover/internal/kinds.h"
#include "discover/internal/tidy.h"

namespace quarnel::discover {
namespace {

// One kind's answer, handed from its task to the collector; shared, since a late kind runs on
// after the collector has stopped waiting.
struct Slot {
  base::Mutex mu;
  std::condition_variable_any cv;
  std::optional<Answer> answer GUARDED_BY(mu);
};

bool networkSearchOff() {
  const char* v = std::getenv("QUARNEL_NETWORK_SEARCH");
  return v != nullptr && std::string_view(v) == "off";
}

}  // namespace

Result search(const base::Context& ctx, const std::vector<Kind>& kinds, base::Duration limit) {
  const base::Context bounded = ctx.WithTimeout(limit);
  std::vector<std::shared_ptr<Slot>> slots;
  for (const Kind& kind : kinds) {
    auto slot = std::make_shared<Slot>();
    slots.push_back(slot);
    // Detached: a kind that is late is not waited for; it owns its slot and its copy of find.
    std::thread([slot, find = kind.find, bounded] {
      Answer a = find(bounded);
      base::MutexLock lock(slot->mu);
      slot->answer = std::move(a);
      slot->cv.notify_all();
    }).detach();
  }
  Result r;
  std::vector<Found> found;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    Slot& slot = *slots[i];
    base::MutexLock lock(slot.mu);
    if (!bounded.Wait(lock, slot.cv, [&]() REQUIRES(slot.mu) { return slot.answer.has_value(); })) {
      r.problems.push_back("the search for " + kinds[i].name + " did not finish in time");
      continue;
    }
    const Answer& a = *slot.answer;
    if (!a.err.Ok()) {
      r.problems.push_back("the search for " + kinds[i].name + " failed: " + a.err.Text());
    }
    found.insert(found.end(), a.found.begin(), a.found.end());
  }
  Tidied t = tidy(found);
  r.printers = std::move(t.kept);
  r.problems.insert(r.problems.end(), t.problems.begin(), t.problems.end());
  r.at = base::WallClock::now();
  bounded.Cancel();
  return r;
}

Result Search(const base::Context& ctx, bool sweep, const std::vector<std::string>& driven,
              const Sources& sources) {
  std::vector<Kind> kinds;
  kinds.push_back({"print queues",
                   [list = sources.queues](const base::Context& c) { return queues(c, list); }});
  kinds.push_back({"serial ports", [places = sources.serial](const base::Context&) {
                     return serialPorts(places);
                   }});
  const bool network = sweep && !networkSearchOff();
  if (network) {
    auto find = sources.network ? sources.network : networkPrinters;
    kinds.push_back({"printers on the network",
                     [find, driven](const base::Context& c) { return find(c, driven); }});
  }
  Result r = search(ctx, kinds, sources.limit);
  if (network) r.swept_at = r.at;
  return r;
}

}  // namespace quarnel::discover
