// The node's counted tasks (the announcement reader, and every task
// the node starts beside its loop): each runs on a thread of its own, owned here; `WaitAll` joins
// them all at shutdown. Threads that ended are joined when the next one starts, so a long run
// keeps none around.
//
// Thread-safety: `Start` from any thread; `WaitAll` from the node's loop at shutdown.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "base/mutex.h"

namespace quarnel::peers {

class Tasks {
 public:
  ~Tasks() { WaitAll(); }

  void Start(std::function<void()> fn);
  void WaitAll();

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  base::Mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_ GUARDED_BY(mu_);
};

}  // namespace quarnel::peers
