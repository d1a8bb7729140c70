// Handing the printer searcher's latest result to the uplink as its `Finder`, and the search the
// core gives the searcher.
#include "app/internal/searcher_finder.h"

#include "discover/search.h"
#include "printers/manager.h"

namespace quarnel::app {

uplink::Found SearcherFinder::Latest() {
  const discover::Result r = searcher_.Latest();
  uplink::Found out;
  out.at = r.at;
  for (const discover::Found& f : r.printers) out.printers.push_back(discover::FoundJSON(f));
  return out;
}

discover::SearchFn CoreSearch(const printers::Manager& manager) {
  return [&manager](const base::Context& ctx, bool sweep) {
    return discover::Search(ctx, sweep, manager.Driving("tcp"));
  };
}

}  // namespace quarnel::app
