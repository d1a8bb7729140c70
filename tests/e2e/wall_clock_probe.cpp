// The program that the test of the shifted wall clock runs on it (wall_clock_test.cpp): it tells
// its clocks as it reads them, and waits as it is told, each way a program waits, saying when
// each wait ends. Everything it says goes to standard error, a line at a time:
//
//   wall_clock_probe KIND:SECONDS...
//
// starts one wait of each KIND given, SECONDS from its start on the wait's own clock, each on a
// thread of its own ("started KIND", then "ended KIND after_ms=N" with N the time it took on the
// monotonic clock), and says "ready". Each SIGUSR1 from then on has it tell its clocks ("clocks
// time=S gettimeofday_us=U realtime_ns=N coarse_ns=N timespec_get_ns=N monotonic_ns=N stamp_ns=N",
// the last the arrival stamp of a datagram it sent itself on loopback). A wait that cannot be made
// ends it with 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

void say(const std::string& line) {
  const std::string whole = line + "\n";
  (void)::write(STDERR_FILENO, whole.data(), whole.size());
}

std::int64_t nanosOf(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t read(clockid_t id) {
  timespec t{};
  ::clock_gettime(id, &t);
  return nanosOf(t);
}

timespec timespecOf(std::int64_t ns) {
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// `seconds` from now on `id`.
timespec after(clockid_t id, int seconds) {
  return timespecOf(read(id) + std::int64_t{seconds} * 1'000'000'000);
}

// Held by the main thread all along, so that a timed lock of it waits out its time.
pthread_mutex_t g_held = PTHREAD_MUTEX_INITIALIZER;

// Each kind of wait: it begins after `started` has been said, and waits `seconds` on its clock.
using Wait = std::function<void(int seconds, const std::function<void()>& started)>;

template <typename Clock>
void waitOnCondition(int seconds, const std::function<void()>& started) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  started();
  while (cv.wait_until(lock, until) == std::cv_status::no_timeout) {
  }
}

const std::map<std::string, Wait>& waits() {
  static const std::map<std::string, Wait> all = {
      {"condition-wall", waitOnCondition<system_clock>},
      {"condition-steady", waitOnCondition<steady_clock>},
      // What base::Context waits with: a stop token, and the wall clock's deadline.
      {"condition-any-wall",
       [](int seconds, const std::function<void()>& started) {
         std::mutex mu;
         std::condition_variable_any cv;
         std::stop_source never;
         std::unique_lock lock(mu);
         const auto until = system_clock::now() + std::chrono::seconds(seconds);
         started();
         cv.wait_until(lock, never.get_token(), until, [] { return false; });
       }},
      {"clockwait-wall",
       [](int seconds, const std::function<void()>& started) {
         pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
         pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
         pthread_mutex_lock(&mu);
         const timespec until = after(CLOCK_REALTIME, seconds);
         started();
         while (pthread_cond_clockwait(&cv, &mu, CLOCK_REALTIME, &until) == 0) {
         }
         pthread_mutex_unlock(&mu);
       }},
      // A condition variable of the monotonic clock: pthread_cond_timedwait on a monotonic time.
      {"timedwait-monotonic",
       [](int seconds, const std::function<void()>& started) {
         pthread_condattr_t attr;
         pthread_condattr_init(&attr);
         pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
         pthread_cond_t cv;
         pthread_cond_init(&cv, &attr);
         pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
         pthread_mutex_lock(&mu);
         const timespec until = after(CLOCK_MONOTONIC, seconds);
         started();
         while (pthread_cond_timedwait(&cv, &mu, &until) == 0) {
         }
         pthread_mutex_unlock(&mu);
       }},
      {"mutex-wall",
       [](int seconds, const std::function<void()>& started) {
         const timespec until = after(CLOCK_REALTIME, seconds);
         started();
         if (pthread_mutex_timedlock(&g_held, &until) == 0) std::exit(2);
       }},
      {"semaphore-wall",
       [](int seconds, const std::function<void()>& started) {
         sem_t sem;
         sem_init(&sem, 0, 0);
         const timespec until = after(CLOCK_REALTIME, seconds);
         started();
         while (sem_timedwait(&sem, &until) != 0 && errno == EINTR) {
         }
       }},
      {"sleep-wall",
       [](int seconds, const std::function<void()>& started) {
         const timespec until = after(CLOCK_REALTIME, seconds);
         started();
         while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
         }
       }},
      {"sleep-steady",
       [](int seconds, const std::function<void()>& started) {
         started();
         std::this_thread::sleep_for(std::chrono::seconds(seconds));
       }},
  };
  return all;
}

// The arrival stamp (SO_TIMESTAMPNS) of a datagram sent to itself on loopback; 0 when none.
std::int64_t loopbackStamp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  std::int64_t stamp = 0;
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
      ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 1) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (::recvmsg(fd, &msg, 0) == 1) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t{};
          std::memcpy(&t, CMSG_DATA(c), sizeof(t));
          stamp = nanosOf(t);
        }
      }
    }
  }
  if (fd >= 0) ::close(fd);
  return stamp;
}

void tellClocks() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  timespec utc{};
  ::timespec_get(&utc, TIME_UTC);
  say("clocks time=" + std::to_string(::time(nullptr)) +
      " gettimeofday_us=" + std::to_string(std::int64_t{tv.tv_sec} * 1'000'000 + tv.tv_usec) +
      " realtime_ns=" + std::to_string(read(CLOCK_REALTIME)) +
      " coarse_ns=" + std::to_string(read(CLOCK_REALTIME_COARSE)) + " timespec_get_ns=" +
      std::to_string(nanosOf(utc)) + " monotonic_ns=" + std::to_string(read(CLOCK_MONOTONIC)) +
      " stamp_ns=" + std::to_string(loopbackStamp()));
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the main thread takes it.
  sigset_t tell;
  sigemptyset(&tell);
  sigaddset(&tell, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &tell, nullptr);
  pthread_mutex_lock(&g_held);

  std::vector<std::thread> threads;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t colon = arg.find(':');
    const std::string kind = arg.substr(0, colon);
    const auto wait = waits().find(kind);
    if (colon == std::string::npos || wait == waits().end()) {
      say("no such wait: " + arg);
      return 2;
    }
    const int seconds = std::atoi(arg.c_str() + colon + 1);
    threads.emplace_back([kind, seconds, &wait = wait->second] {
      steady_clock::time_point began;
      wait(seconds, [&] {
        began = steady_clock::now();
        say("started " + kind);
      });
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - began);
      say("ended " + kind + " after_ms=" + std::to_string(took.count()));
    });
  }
  for (std::thread& t : threads) t.detach();
  // From here on a SIGUSR1 is taken, also one sent before sigwait.
  say("ready");
  for (;;) {
    int sig = 0;
    if (sigwait(&tell, &sig) == 0) tellClocks();
  }
}
