// Running a call that may hang (a name lookup, a print queue's status question, opening a
// serial port whose driver blocks) under a time limit, without waiting for it when it hangs.
//
// `RunAbandonable` starts `call` on a thread of its own and waits until it returns, `ctx` is
// done or `deadline` passes. When the wait ends first the call is abandoned: its thread runs on
// by itself, owning everything it touches (the state below is shared), and when the call
// returns at last, `cleanup` gets its value (close what it opened). Nothing an abandoned call
// touches may belong to the caller: capture by value or through shared_ptr.
//
// Safe from any thread. The abandoned thread is detached, since nothing can make a hung system
// call return; it ends when the call does.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace quarnel::base {

template <typename T>
std::optional<T> RunAbandonable(const Context& ctx, SteadyTime deadline, std::function<T()> call,
                                std::function<void(T&&)> cleanup = {}) {
  struct Shared {
    Mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value GUARDED_BY(mu);
    bool abandoned GUARDED_BY(mu) = false;
    std::function<void(T&&)> cleanup;
  };
  auto shared = std::make_shared<Shared>();
  shared->cleanup = std::move(cleanup);
  std::thread([shared, call = std::move(call)]() mutable {
    T value = call();
    MutexLock lock(shared->mu);
    if (shared->abandoned) {
      lock.unlock();
      if (shared->cleanup) shared->cleanup(std::move(value));
      return;
    }
    shared->value = std::move(value);
    shared->cv.notify_all();
  }).detach();
  MutexLock lock(shared->mu);
  if (ctx.WaitUntil(lock, shared->cv, deadline,
                    [&]() REQUIRES(shared->mu) { return shared->value.has_value(); })) {
    return std::move(shared->value);
  }
  shared->abandoned = true;
  return std::nullopt;
}

}  // namespace quarnel::base
