// `Run`: one start-up of the bridge, from opening the store to the reason it stops.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "app/supervisor.h"
#include "base/wake.h"
#include "control/control.h"

namespace quarnel::app {
namespace {

// The restart queue of one `Run`: one slot, and a put while it is full is dropped.
class restartQueue {
 public:
  void Put() {
    if (!full_.exchange(true)) wake_.Notify();
  }
  // Waits until a restart is asked for (true) or `ctx` ends (false).
  bool Wait(const base::Context& ctx) {
    while (!full_.load()) {
      if (!wake_.Wait(ctx)) return full_.load();
    }
    return true;
  }

 private:
  std::atomic<bool> full_{false};
  base::Wake wake_;
};

// The supervisor as the control channel's `Bridge`.
class supervisorControl final : public control::Bridge {
 public:
  supervisorControl(std::shared_ptr<Supervisor> supervisor, std::shared_ptr<restartQueue> restart)
      : supervisor_(std::move(supervisor)), restart_(std::move(restart)) {}

  control::JsonValue Found() override {
    return [f = supervisor_->Found()](base::JsonWriter& w) { WriteFound(w, f); };
  }
  void Restart() override { restart_->Put(); }
  base::Status SetEnabled(const base::Context& ctx, bool on) override {
    return supervisor_->SetEnabled(ctx, on);
  }
  control::JsonValue Status() override {
    return [s = supervisor_->Status()](base::JsonWriter& w) { WriteStatus(w, s); };
  }

 private:
  std::shared_ptr<Supervisor> supervisor_;
  std::shared_ptr<restartQueue> restart_;
};

// Under the launcher: reads standard input to its end, throwing away what it reads, and then
// cancels `ctx`, so that closing the pipe (or an input that cannot be read) stops the bridge.
// Its task ends when it is destroyed.
class stdinWatch {
 public:
  explicit stdinWatch(base::Context ctx)
      : stop_(::eventfd(0, EFD_CLOEXEC)), task_([this, ctx] { run(ctx); }) {}
  ~stdinWatch() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    task_.join();
    ::close(stop_);
  }
  stdinWatch(const stdinWatch&) = delete;
  stdinWatch& operator=(const stdinWatch&) = delete;

 private:
  void run(const base::Context& ctx) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_, POLLIN, 0}};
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

  int stop_;
  std::thread task_;
};

bool underLauncher() {
  const char* launcher = std::getenv("QUARNEL_LAUNCHER");
  return launcher != nullptr && *launcher != '\0';
}

}  // namespace

base::Status Run(const base::Context& ctx, const std::string& data_dir, const std::string& control,
                 base::Logger log) {
  const base::Context child = ctx.WithCancel();
  // The update hook that stages offered versions belongs with self-update; until that is part
  // of the bridge, offers are not taken.
  std::optional<stdinWatch> input;
  if (underLauncher()) input.emplace(child);

  auto started = Supervisor::StartWith(child, data_dir, control, log, UpdateHook());
  if (!started.Ok()) {
    child.Cancel();
    return started.Err();
  }
  std::shared_ptr<Supervisor> supervisor = std::move(started).Value();
  std::thread watch([supervisor, child] { supervisor->Watch(child); });

  auto restart = std::make_shared<restartQueue>();
  std::unique_ptr<control::Server> channel;
  if (!control.empty()) {
    auto served =
        control::Serve(control, std::make_shared<supervisorControl>(supervisor, restart), log);
    if (served.Ok()) {
      channel = std::move(served).Value();
    } else {
      log.Error("the tray cannot reach this bridge: the control channel did not start",
                {{"address", control}, {"error", served.Err()}});
    }
  }
  if (supervisor->Status().phase == kPhaseUnpaired) {
    log.Warn("this bridge is not paired with a shop yet; waiting for a pairing");
  }

  base::Status result;
  if (restart->Wait(child)) {
    log.Info("the bridge is restarting");
    result = ErrRestartRequested;
  } else {
    log.Info("the bridge is stopping");
  }

  if (channel) (void)channel->Close();
  (void)supervisor->Close();
  child.Cancel();
  watch.join();
  return result;
}

}  // namespace quarnel::app
