// `Run`: one start-up of the bridge, from opening the store to the reason it stops; and the
// control channel that outlives a restart.
#include "app/run.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/internal/on_update.h"
#include "app/program.h"
#include "base/wake.h"
#include "base/wake_fd.h"
#include "control/control.h"

namespace quarnel::app {
namespace {

// Why one `Run` stops: a restart request or a staged update, each a queue of one slot (a put
// while it is full is dropped).
class StopQueue {
 public:
  enum class Reason { kNone, kRestart, kUpdate };

  void Put(Reason why) {
    std::atomic<bool>& slot = why == Reason::kRestart ? restart_ : update_;
    if (!slot.exchange(true)) wake_.Notify();
  }
  // Waits until a reason is put (either one when both are) or `ctx` ends (kNone).
  Reason Wait(const base::Context& ctx) {
    for (;;) {
      if (update_.load()) return Reason::kUpdate;
      if (restart_.load()) return Reason::kRestart;
      if (!wake_.Wait(ctx)) {
        if (update_.load()) return Reason::kUpdate;
        return restart_.load() ? Reason::kRestart : Reason::kNone;
      }
    }
  }

 private:
  std::atomic<bool> restart_{false};
  std::atomic<bool> update_{false};
  base::Wake wake_;
};

// The supervisor as the control channel's `Bridge`.
class SupervisorControl final : public control::Bridge {
 public:
  SupervisorControl(std::shared_ptr<Supervisor> supervisor, std::shared_ptr<StopQueue> restart)
      : supervisor_(std::move(supervisor)), restart_(std::move(restart)) {}

  control::JsonValue Found() override {
    return [f = supervisor_->LastFound()](base::JsonWriter& w) { WriteFound(w, f); };
  }
  void Restart() override { restart_->Put(StopQueue::Reason::kRestart); }
  base::Status SetEnabled(const base::Context& ctx, bool on) override {
    return supervisor_->SetEnabled(ctx, on);
  }
  control::JsonValue Status() override {
    return [s = supervisor_->CurrentStatus()](base::JsonWriter& w) { WriteStatus(w, s); };
  }

 private:
  std::shared_ptr<Supervisor> supervisor_;
  std::shared_ptr<StopQueue> restart_;
};

// Under the launcher: reads standard input to its end, throwing away what it reads, and then
// cancels `ctx`, so that closing the pipe (or an input that cannot be read) stops the bridge.
// Its task ends when it is destroyed.
class StdinWatch {
 public:
  // Fails only when its wake-up descriptor cannot be made; then no task was started.
  static base::Result<std::unique_ptr<StdinWatch>> Start(base::Context ctx) {
    QUARNEL_ASSIGN_OR_RETURN(base::WakeFd stop, base::WakeFd::Open());
    return std::unique_ptr<StdinWatch>(new StdinWatch(std::move(stop), std::move(ctx)));
  }
  ~StdinWatch() {
    stop_.Signal();
    task_.join();
  }
  StdinWatch(const StdinWatch&) = delete;
  StdinWatch& operator=(const StdinWatch&) = delete;

 private:
  StdinWatch(base::WakeFd stop, base::Context ctx)
      : stop_(std::move(stop)), task_([this, ctx] { run(ctx); }) {}

  void run(const base::Context& ctx) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    char buf[4096];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // destroyed: not the input's end
      if ((fds[0].revents & POLLNVAL) != 0) break;
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      }
    }
    ctx.Cancel();
  }

  const base::WakeFd stop_;
  std::jthread task_;
};

}  // namespace

bool UnderLauncher() {
  const char* launcher = std::getenv("QUARNEL_LAUNCHER");
  return launcher != nullptr && *launcher != '\0';
}

ControlChannel::ControlChannel(std::string address, base::Logger log)
    : address_(std::move(address)), log_(std::move(log)) {}

ControlChannel::~ControlChannel() { close(); }

void ControlChannel::hand(std::shared_ptr<control::Bridge> bridge) {
  if (server_) {
    server_->Hand(std::move(bridge));
    return;
  }
  if (address_.empty()) return;
  auto served = control::Serve(address_, std::move(bridge), log_);
  if (!served.Ok()) {
    log_.Error("the tray cannot reach this bridge: the control channel did not start",
               {{"address", address_}, {"error", served.Err()}});
    return;
  }
  server_ = std::move(served).Value();
}

void ControlChannel::hold() {
  if (server_) server_->Hold();
}

void ControlChannel::close() {
  if (server_) (void)server_->Close();
  server_.reset();
}

base::Status Run(const base::Context& ctx, const std::string& data_dir, ControlChannel& channel,
                 base::Logger log, const pages::PagesPlatform& pages) {
  const base::Context child = ctx.WithCancel();
  auto stops = std::make_shared<StopQueue>();
  // Declared before the supervisor's users below, so that it goes after them: its staging task
  // ends with `child`, which is cancelled on every way out.
  std::unique_ptr<Updates> updates;
  UpdateHook on_update;
  std::unique_ptr<StdinWatch> input;
  if (UnderLauncher()) {
    updates = std::make_unique<Updates>(child, data_dir, BuiltInUpdateKey(), log,
                                        [stops] { stops->Put(StopQueue::Reason::kUpdate); });
    on_update = updates->Hook();
    auto watching = StdinWatch::Start(child);
    if (!watching.Ok()) {
      channel.close();
      return base::Wrap(watching.Err(), "could not watch the launcher's pipe");
    }
    input = std::move(watching).Value();
  }

  auto started = Supervisor::StartWith(child, data_dir, channel.Address(), log, on_update, pages);
  if (!started.Ok()) {
    // A stop that came while the bridge was starting cut the start short: that is the stop,
    // not a failure of the start.
    const bool stopped = child.Done() && base::Is(started.Err(), base::ErrCanceled);
    channel.close();
    child.Cancel();
    if (!stopped) return started.Err();
    log.Info("the bridge is stopping");
    return base::OkStatus();
  }
  std::shared_ptr<Supervisor> supervisor = std::move(started).Value();
  std::jthread watch([supervisor, child] { supervisor->Watch(child); });

  channel.hand(std::make_shared<SupervisorControl>(supervisor, stops));
  if (supervisor->CurrentStatus().phase == kPhaseUnpaired) {
    log.Warn("this bridge is not paired with a shop yet; waiting for a pairing");
  }

  const StopQueue::Reason why = stops->Wait(child);
  const bool restarting = why == StopQueue::Reason::kRestart;
  if (why == StopQueue::Reason::kUpdate) {
    log.Info("the bridge is stopping so that the new version can start");
  } else {
    log.Info(restarting ? "the bridge is restarting" : "the bridge is stopping");
  }

  // No request reaches the supervisor once it closes: for a restart the channel holds them back
  // for the next start-up, else it closes.
  if (restarting) {
    channel.hold();
  } else {
    channel.close();
  }
  // A staged update stops this version for the new one: to the pages, the bridge restarts.
  (void)supervisor->Close(why == StopQueue::Reason::kNone ? hub::Closing::kStop
                                                          : hub::Closing::kRestart);
  child.Cancel();
  watch.join();
  if (why == StopQueue::Reason::kUpdate) return ErrUpdateStaged;
  return restarting ? base::Status(ErrRestartRequested) : base::OkStatus();
}

}  // namespace quarnel::app
