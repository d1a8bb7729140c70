// The search's kinds and how they are run together (search.cpp).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "discover/search.h"

namespace quarnel::discover {

struct Kind {
  std::string name;  // as the problem texts name it
  std::function<Answer(const base::Context&)> find;
};

// Runs every kind on a task of its own under `limit` and collects the answers in the kinds'
// order, then tidies the printers; `at` is when it ended.
Result search(const base::Context& ctx, const std::vector<Kind>& kinds, base::Duration limit);

// The print spooler's queues that look like printers, asked on a task of its own that the end
// of `ctx` abandons.
Answer queues(const base::Context& ctx,
              const std::function<base::Result<std::vector<winspool::Printer>>()>& list);
bool isPrinter(const winspool::Printer& p);
std::vector<Found> queueEntries(const std::vector<winspool::Printer>& printers);

// The serial ports of the serial folder, described from sysfs.
Answer serialPorts(const SerialPlaces& places);

}  // namespace quarnel::discover
