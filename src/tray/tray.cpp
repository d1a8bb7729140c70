// The tray's task: reading the bridge's status on a schedule, running the clicked actions one at a
// time, and showing each look in the notification area.
#include "tray/tray.h"

#include <random>
#include <vector>

#include "base/version.h"
#include "tray/icon.h"

namespace quarnel::tray {

Look FirstLook() {
  Look look;
  look.icon = Icon(kNoDot);
  look.tooltip = look.title = base::kProduct;
  return look;
}

Look LookOf(const View& view) {
  return Look{.icon = Icon(view.dot),
              .tooltip = std::string(base::kProduct) + ": " + view.text,
              .title = view.text,
              .receipts = view.receipts_line,
              .can_enable = view.can_enable,
              .can_disable = view.can_disable,
              .can_restart = view.can_restart};
}

Tray::Tray(TrayOptions options, Area& area)
    : options_(std::move(options)), area_(area), client_(control::NewClient(options_.control)) {}

Tray::~Tray() {
  stop_.Cancel();
  if (task_.joinable()) task_.join();
}

void Tray::Ready() {
  base::MutexLock lock(mu_);
  if (started_) return;
  started_ = true;
  task_ = std::thread([this] { run(); });
}

void Tray::Click(Action action) {
  {
    base::MutexLock lock(mu_);
    clicked_[static_cast<std::size_t>(action)] = true;
  }
  cv_.notify_one();
}

void Tray::run() {
  refresh();
  std::minstd_rand random(std::random_device{}());
  // On the steady clock: a step of the PC's clock must neither stop the readings nor hurry them.
  base::SteadyTime next_tick = base::SteadyClock::now() + options_.tick;
  for (;;) {
    // One step among those that are ready, taken at random when several are.
    enum { kTick = -1 };
    int step = kTick;
    {
      base::MutexLock lock(mu_);
      stop_.WaitUntil(lock, cv_, next_tick,
                      [this]() REQUIRES(mu_) { return clicked_[0] || clicked_[1] || clicked_[2]; });
      if (stop_.Done()) return;
      std::vector<int> ready;
      for (int a = 0; a < static_cast<int>(clicked_.size()); ++a) {
        if (clicked_[static_cast<std::size_t>(a)]) ready.push_back(a);
      }
      const base::SteadyTime now = base::SteadyClock::now();
      if (now >= next_tick) ready.push_back(kTick);
      if (ready.empty()) continue;
      step = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(random)];
      if (step == kTick) {
        // Ticks missed while a step ran are one tick, as a ticker drops those nobody took.
        while (next_tick <= now) next_tick += options_.tick;
      } else {
        clicked_[static_cast<std::size_t>(step)] = false;
      }
    }
    if (step == kTick) {
      refresh();
    } else {
      act(static_cast<Action>(step));
    }
  }
}

void Tray::refresh() {
  Status status;
  const base::Context ctx = stop_.WithTimeout(options_.read_limit);
  base::Status read = client_.Status(ctx, [&status](std::string_view body) -> base::Status {
    QUARNEL_ASSIGN_OR_RETURN(status, ReadStatus(body));
    return base::OkStatus();
  });
  if (stop_.Done()) return;  // closing: the area may be gone
  if (read.Ok()) {
    failures_ = 0;
    area_.Show(LookOf(Of(status, *options_.words)));
    return;
  }
  // One failed reading after a good one may be a passing hiccup: it changes nothing.
  if (++failures_ < 2) return;
  area_.Show(LookOf(Of(std::nullopt, *options_.words)));
}

void Tray::act(Action action) {
  const base::Context ctx = stop_.WithTimeout(options_.action_limit);
  // The result does not matter: the state read next says what became of the request.
  switch (action) {
    case Action::kEnable:
      (void)client_.Enable(ctx);
      break;
    case Action::kDisable:
      (void)client_.Disable(ctx);
      break;
    case Action::kRestart:
      (void)client_.Restart(ctx);
      break;
  }
  if (stop_.Done()) return;
  refresh();
}

}  // namespace quarnel::tray
