// A wake-up descriptor: an eventfd that a thread blocked in poll() watches beside its socket or
// port, so that another thread can end the wait at once (cancellation, close).
//
// `Signal` may be called from any thread, also while another thread polls `Fd`; `Drain` by the
// polling thread. The descriptor is closed with the object.
#pragma once

#include "base/error.h"

namespace quarnel::base {

class WakeFd {
 public:
  // A new non-blocking, close-on-exec eventfd; fails with "eventfd: <reason>".
  static Result<WakeFd> Open();

  WakeFd(WakeFd&& other) noexcept;
  WakeFd& operator=(WakeFd&& other) noexcept;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd();

  // The descriptor to poll for POLLIN.
  int Fd() const { return fd_; }
  // Makes the descriptor readable until drained.
  void Signal() const;
  // Takes every pending signal, so that the descriptor is no longer readable.
  void Drain() const;

 private:
  explicit WakeFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quarnel::base
