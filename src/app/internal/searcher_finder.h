// The printer searcher as the uplink's `Finder`: asks go to the searcher, and its latest result
// is handed over with each found printer as a JSON object text. Thread-safe as the searcher is;
// the searcher must outlive it.
#pragma once

#include "discover/searcher.h"
#include "printers/manager.h"
#include "uplink/roles.h"

namespace quarnel::app {

class SearcherFinder final : public uplink::Finder {
 public:
  explicit SearcherFinder(discover::Searcher& searcher) : searcher_(searcher) {}
  void Ask() override { searcher_.Ask(); }
  uplink::Found Latest() override;

 private:
  discover::Searcher& searcher_;
};

// The search for the core: the raw TCP printers the manager drives, own and borrowed, are left
// out of a sweep.
discover::SearchFn CoreSearch(const printers::Manager& manager);

}  // namespace quarnel::app
