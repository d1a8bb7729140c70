// The shield's run of one part: an escaping exception caught and logged with its stack, once per
// part name.
#include "pages/shield.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace quarnel::pages {

namespace {

// The stack of the task that caught the fault, one frame a line.
std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += names ? names.get()[i] : "?";
  }
  return out;
}

}  // namespace

bool Shield::Run(std::string_view part_name, const std::function<void()>& part) {
  try {
    part();
    return true;
  } catch (const std::exception& e) {
    faulted(part_name, e.what());
  } catch (...) {
    faulted(part_name, "a fault that is not a standard exception");
  }
  return false;
}

void Shield::faulted(std::string_view part_name, const std::string& fault) {
  {
    base::MutexLock lock(mu_);
    if (!said_.emplace(part_name).second) return;
  }
  log_.Error(
      "a part of the bridge's side for the shop's pages failed in an unexpected way; that part "
      "is off until the bridge restarts, and the bridge prints all the same",
      {{"part", std::string(part_name)}, {"fault", fault}, {"at", stackTrace()}});
}

}  // namespace quarnel::pages
