#include "base/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace quarnel::base {
namespace {

// A counter in the annotated style: clang's analysis checks that `count_` is touched only
// under `mu_`, and the waits on the condition variable go through MutexLock.
class Counter {
 public:
  void Add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  int WaitFor(int n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ >= n; });
    return count_;
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, GuardsDataAndWaitsOnAConditionVariable) {
  Counter counter;
  std::thread adder([&] {
    for (int i = 0; i < 1000; ++i) counter.Add();
  });
  EXPECT_EQ(counter.WaitFor(1000), 1000);
  adder.join();
}

}  // namespace
}  // namespace quarnel::base
