// A mutex that clang's thread-safety analysis (-Wthread-safety) understands, and the
// annotations that say which lock guards which data.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void bump() REQUIRES(mu_);
//
// `MutexLock` holds a Mutex for a scope. A Mutex is BasicLockable, so
// std::condition_variable_any waits on it (through a MutexLock, which is Lockable too); the
// analysis does not see through such a wait, which releases and takes the lock again. Under
// g++ the annotations are empty.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QUARNEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUARNEL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUARNEL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUARNEL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUARNEL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUARNEL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUARNEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QUARNEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUARNEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUARNEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUARNEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QUARNEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quarnel::base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For std::condition_variable_any, which unlocks and locks again while it waits; the lock is
  // held again whenever the wait returns.
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace quarnel::base
