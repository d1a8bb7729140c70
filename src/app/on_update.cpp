// The update hook of a bridge run under the launcher: the first offer staged on a task of its own,
// later offers dropped while it runs, and a staged version reported to `Run`.
#include "app/internal/on_update.h"

#include <atomic>
#include <thread>

#include "app/program.h"
#include "base/mutex.h"
#include "update/stage.h"

namespace quarnel::app {

struct Updates::Shared {
  Shared(base::Context c, std::string d, std::string k, base::Logger l, std::function<void()> s)
      : ctx(std::move(c)),
        data_dir(std::move(d)),
        key(std::move(k)),
        log(std::move(l)),
        staged(std::move(s)) {}

  const base::Context ctx;
  const std::string data_dir;
  const std::string key;
  const base::Logger log;
  const std::function<void()> staged;

  std::atomic<bool> staging{false};
  base::Mutex mu;
  std::jthread task GUARDED_BY(mu);  // the last staging started
  bool closed GUARDED_BY(mu) = false;

  void stage(const base::Bytes& manifest, const base::Bytes& signature) {
    auto version = update::Stage(ctx, data_dir, manifest, key, signature, kPlatform, kVersion);
    if (version.Ok()) {
      log.Info("a new version is downloaded and verified", {{"version", *version}});
      staged();
    } else if (!base::Is(version.Err(), update::ErrNoUpdate)) {
      log.Error("an offered update was not taken", {{"error", version.Err()}});
    }
    staging.store(false);
  }
};

Updates::Updates(base::Context ctx, std::string data_dir, std::string key, base::Logger log,
                 std::function<void()> staged)
    : shared_(std::make_shared<Shared>(std::move(ctx), std::move(data_dir), std::move(key),
                                       std::move(log), std::move(staged))) {}

Updates::~Updates() {
  std::jthread task;
  {
    base::MutexLock lock(shared_->mu);
    shared_->closed = true;
    task = std::move(shared_->task);
  }
}

UpdateHook Updates::Hook() const {
  return [s = shared_](const base::Bytes& manifest, const base::Bytes& signature) {
    if (s->staging.exchange(true)) return;  // one at a time; this offer comes again
    base::MutexLock lock(s->mu);
    if (s->closed) return;
    // The task before has cleared the flag: it is ending, if not gone.
    if (s->task.joinable()) s->task.join();
    s->task = std::jthread([s, manifest, signature] { s->stage(manifest, signature); });
  };
}

}  // namespace quarnel::app
