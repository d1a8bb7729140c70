// A wall clock of a process's own, for tests that step it while the process runs: loaded with
// LD_PRELOAD, it adds an offset to CLOCK_REALTIME as the process reads it, and ends the waits on
// an absolute wall-clock deadline when the shifted clock reaches it, as the kernel ends them when
// the machine's clock is set. The machine's clock is never touched.
//
// The offset is a signed 64-bit count of nanoseconds in the file that QUARNEL_TEST_WALL_OFFSET_FILE
// names (8 bytes, mapped shared), read on every call, so that the test changes it while the
// process runs (fakes/wall_clock/wall_clock_step.h). Without the variable, or before the library
// has started, the offset is 0.
//
// Shifted: clock_gettime and its coarse kin, gettimeofday, time, timespec_get, and the arrival
// stamps that recvmsg hands over (SO_TIMESTAMP, SO_TIMESTAMPNS). Waits on a wall-clock deadline
// (pthread_cond_timedwait on a condition variable of the wall clock, pthread_cond_clockwait,
// pthread_mutex_timedlock and pthread_mutex_clocklock, sem_timedwait and sem_clockwait, and
// clock_nanosleep with TIMER_ABSTIME on the wall clock) wait in short slices on the monotonic
// clock and look at the shifted clock after each, so that a change of the offset ends them within
// a slice, as a clock set forward does, or holds them, as one set back does. Everything on the
// monotonic clock and every relative wait is left as it is.
//
// Plain C++ without the sanitizers: it runs inside the program under test.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;
// How long a wait on a wall-clock deadline sleeps before it looks at the shifted clock again: a
// step of the offset is seen within this.
constexpr std::int64_t kSlice = 10'000'000;
// glibc keeps the clock of a condition variable in bit 1 of its __wrefs (nptl's
// __PTHREAD_COND_CLOCK_MONOTONIC_MASK): set for one made with CLOCK_MONOTONIC, whose deadlines
// are monotonic and stay as they are.
constexpr unsigned kCondMonotonic = 2;

// The mapped offset; null until the library has started, or without the variable.
const std::int64_t* g_offset = nullptr;

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// The functions this library stands in front of, as the C library has them.
struct Real {
  using CondWait = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);

  int (*clock_gettime)(clockid_t, timespec*) = next<int (*)(clockid_t, timespec*)>("clock_gettime");
  int (*gettimeofday)(timeval*, void*) = next<int (*)(timeval*, void*)>("gettimeofday");
  // The condition variables of glibc 2.3.2 on, which every program built since then uses: the
  // symbol keeps its older version as well, so the one wanted is asked for by its version.
  CondWait cond_timedwait = [] {
    void* found = ::dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2");
    return found != nullptr ? reinterpret_cast<CondWait>(found)
                            : next<CondWait>("pthread_cond_timedwait");
  }();
  int (*cond_clockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*) =
      next<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*)>(
          "pthread_cond_clockwait");
  int (*mutex_clocklock)(pthread_mutex_t*, clockid_t, const timespec*) =
      next<int (*)(pthread_mutex_t*, clockid_t, const timespec*)>("pthread_mutex_clocklock");
  int (*sem_clockwait)(sem_t*, clockid_t, const timespec*) =
      next<int (*)(sem_t*, clockid_t, const timespec*)>("sem_clockwait");
  int (*clock_nanosleep)(clockid_t, int, const timespec*, timespec*) =
      next<int (*)(clockid_t, int, const timespec*, timespec*)>("clock_nanosleep");
  ssize_t (*recvmsg)(int, msghdr*, int) = next<ssize_t (*)(int, msghdr*, int)>("recvmsg");
};

// Looked up at the first call, whichever comes first: the library's start or a call from another
// library's start.
const Real& real() {
  static const Real r;
  return r;
}

__attribute__((constructor)) void start() {
  real();
  const char* path = std::getenv("QUARNEL_TEST_WALL_OFFSET_FILE");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* mapped = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped != MAP_FAILED) {
    __atomic_store_n(&g_offset, static_cast<const std::int64_t*>(mapped), __ATOMIC_RELEASE);
  }
}

std::int64_t offset() {
  const std::int64_t* cell = __atomic_load_n(&g_offset, __ATOMIC_ACQUIRE);
  return cell == nullptr ? 0 : __atomic_load_n(cell, __ATOMIC_RELAXED);
}

// The clocks read shifted; of them, waits take CLOCK_REALTIME alone.
bool shifted(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

std::int64_t nanosOf(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * kNanos + t.tv_nsec;
}

timespec timespecOf(std::int64_t ns) {
  std::int64_t sec = ns / kNanos;
  std::int64_t rest = ns % kNanos;
  if (rest < 0) {
    rest += kNanos;
    --sec;
  }
  return {static_cast<time_t>(sec), static_cast<long>(rest)};
}

std::int64_t readClock(clockid_t id) {
  timespec t{};
  real().clock_gettime(id, &t);
  return nanosOf(t);
}

std::int64_t shiftedNow() { return readClock(CLOCK_REALTIME) + offset(); }

bool invalid(const timespec* t) { return t->tv_nsec < 0 || t->tv_nsec >= kNanos; }

// Waits until the shifted wall clock reaches `deadline`: `slice` waits until a monotonic time
// and answers 0 (what it waited for came), ETIMEDOUT (that time came), or another error, all of
// which but ETIMEDOUT end the wait.
template <typename Slice>
int untilShifted(const timespec* deadline, Slice slice) {
  if (invalid(deadline)) return EINVAL;
  const std::int64_t until = nanosOf(*deadline);
  for (;;) {
    const std::int64_t left = until - shiftedNow();
    if (left <= 0) return ETIMEDOUT;
    const timespec next = timespecOf(readClock(CLOCK_MONOTONIC) + (left < kSlice ? left : kSlice));
    const int r = slice(next);
    if (r != ETIMEDOUT) return r;
  }
}

int condUntilShifted(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline) {
  return untilShifted(deadline, [&](const timespec& next) {
    return real().cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &next);
  });
}

int lockUntilShifted(pthread_mutex_t* mutex, const timespec* deadline) {
  return untilShifted(deadline, [&](const timespec& next) {
    return real().mutex_clocklock(mutex, CLOCK_MONOTONIC, &next);
  });
}

int semUntilShifted(sem_t* sem, const timespec* deadline) {
  const int r = untilShifted(deadline, [&](const timespec& next) {
    return real().sem_clockwait(sem, CLOCK_MONOTONIC, &next) == 0 ? 0 : errno;
  });
  if (r == 0) return 0;
  errno = r;
  return -1;
}

// Moves the arrival stamps of a received message onto the shifted clock.
void shiftStamps(msghdr* msg) {
  if (msg->msg_control == nullptr) return;
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      auto* t = reinterpret_cast<timespec*>(CMSG_DATA(c));
      *t = timespecOf(nanosOf(*t) + offset());
    } else if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
      auto* t = reinterpret_cast<timeval*>(CMSG_DATA(c));
      const timespec s =
          timespecOf(static_cast<std::int64_t>(t->tv_sec) * kNanos + t->tv_usec * 1000 + offset());
      *t = {s.tv_sec, s.tv_nsec / 1000};
    }
  }
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* t) noexcept {
  const int r = real().clock_gettime(id, t);
  if (r == 0 && shifted(id)) *t = timespecOf(nanosOf(*t) + offset());
  return r;
}

int gettimeofday(timeval* __restrict tv, void* __restrict tz) noexcept {
  const int r = real().gettimeofday(tv, tz);
  if (r == 0) {
    const timespec s =
        timespecOf(static_cast<std::int64_t>(tv->tv_sec) * kNanos + tv->tv_usec * 1000 + offset());
    *tv = {s.tv_sec, s.tv_nsec / 1000};
  }
  return r;
}

time_t time(time_t* out) noexcept {
  const time_t now = timespecOf(shiftedNow()).tv_sec;
  if (out != nullptr) *out = now;
  return now;
}

int timespec_get(timespec* t, int base) noexcept {
  if (base != TIME_UTC) return 0;
  *t = timespecOf(shiftedNow());
  return base;
}

int pthread_cond_timedwait(pthread_cond_t* __restrict cond, pthread_mutex_t* __restrict mutex,
                           const timespec* __restrict deadline) {
  if ((__atomic_load_n(&cond->__data.__wrefs, __ATOMIC_RELAXED) & kCondMonotonic) != 0) {
    return real().cond_timedwait(cond, mutex, deadline);
  }
  return condUntilShifted(cond, mutex, deadline);
}

int pthread_cond_clockwait(pthread_cond_t* __restrict cond, pthread_mutex_t* __restrict mutex,
                           clockid_t id, const timespec* __restrict deadline) {
  if (id != CLOCK_REALTIME) return real().cond_clockwait(cond, mutex, id, deadline);
  return condUntilShifted(cond, mutex, deadline);
}

int pthread_mutex_timedlock(pthread_mutex_t* __restrict mutex,
                            const timespec* __restrict deadline) noexcept {
  return lockUntilShifted(mutex, deadline);
}

int pthread_mutex_clocklock(pthread_mutex_t* __restrict mutex, clockid_t id,
                            const timespec* __restrict deadline) noexcept {
  if (id != CLOCK_REALTIME) return real().mutex_clocklock(mutex, id, deadline);
  return lockUntilShifted(mutex, deadline);
}

int sem_timedwait(sem_t* __restrict sem, const timespec* __restrict deadline) {
  return semUntilShifted(sem, deadline);
}

int sem_clockwait(sem_t* __restrict sem, clockid_t id, const timespec* __restrict deadline) {
  if (id != CLOCK_REALTIME) return real().sem_clockwait(sem, id, deadline);
  return semUntilShifted(sem, deadline);
}

int clock_nanosleep(clockid_t id, int flags, const timespec* request, timespec* remain) {
  if (id != CLOCK_REALTIME || (flags & TIMER_ABSTIME) == 0) {
    return real().clock_nanosleep(id, flags, request, remain);
  }
  const int r = untilShifted(request, [](const timespec& next) {
    const int slept = real().clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    return slept == 0 ? ETIMEDOUT : slept;
  });
  return r == ETIMEDOUT ? 0 : r;
}

ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  const ssize_t n = real().recvmsg(fd, msg, flags);
  if (n >= 0) shiftStamps(msg);
  return n;
}

}  // extern "C"
