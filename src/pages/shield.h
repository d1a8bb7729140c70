// The guard around each part of the pages' side: a fault (an exception) that escapes a part is
// caught, logged once per part name, and goes no further, so that one failing part leaves the
// rest of the bridge running. The shield switches nothing off itself: a callback runs again in
// full at its next call, while a task whose body faulted has simply ended.
//
// One shield per pages' side, so that after the core starts again each part logs its first
// fault again. `Run` may be called from any task, many at once.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/mutex.h"

namespace quarnel::pages {

class Shield {
 public:
  explicit Shield(base::Logger log) : log_(std::move(log)) {}

  // Runs `part`; gives false when it faulted.
  bool Run(std::string_view part_name, const std::function<void()>& part) EXCLUDES(mu_);

 private:
  void faulted(std::string_view part_name, const std::string& fault) EXCLUDES(mu_);

  const base::Logger log_;
  base::Mutex mu_;                                           // guards said_
  std::set<std::string, std::less<>> said_ GUARDED_BY(mu_);  // part names whose fault was logged
};

}  // namespace quarnel::pages
