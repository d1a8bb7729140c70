// Starting the node's counted tasks on threads of their own, joining the ended ones as new ones
// start, and joining them all at shutdown.
#include "peers/internal/tasks.h"

namespace quarnel::peers {

void Tasks::Start(std::function<void()> fn) {
  std::list<std::unique_ptr<Task>> ended;
  {
    base::MutexLock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if ((*it)->done.load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    t->thread = std::thread([t, fn = std::move(fn)] {
      fn();
      t->done.store(true);
    });
    tasks_.push_back(std::move(task));
  }
  for (auto& task : ended) task->thread.join();
}

void Tasks::WaitAll() {
  for (;;) {
    std::list<std::unique_ptr<Task>> all;
    {
      base::MutexLock lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& task : all) task->thread.join();
  }
}

}  // namespace quarnel::peers
