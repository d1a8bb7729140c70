// Stopping the pages' side once: the hub and the listeners closed, its signal ended, its tasks
// joined and the console closed.
#include "pages/pages.h"

namespace quarnel::pages {

Pages::~Pages() { Stop(); }

void Pages::Stopping(hub::Closing why) {
  stopping_.store(true);
  hub::Closing unsaid = hub::Closing::kUnsaid;
  if (why != unsaid) closing_.compare_exchange_strong(unsaid, why);
}

void Pages::Stop() {
  if (stopped_) return;
  stopped_ = true;
  Stopping();
  if (hub_) hub_->Close(closing_.load());
  plain_.Close();
  secure_.Close();
  for (lan::Server& twin : beside_) twin.Close();
  ctx_.Cancel();
  // The keeper and a trust or firewall attempt in progress end with the pages' signal.
  for (std::jthread& t : running_) t.join();
  running_.clear();
  if (console_) console_->Close();
}

}  // namespace quarnel::pages
