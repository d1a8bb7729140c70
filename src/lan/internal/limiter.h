// A rate limiter for the pages' expensive calls: a token bucket per key (a remote address).
// A bucket holds up to `burst` tokens and regains `per_second` of them each second; each call
// takes one. The limiter keeps about 1024 buckets at most: a new key finding that many first
// drops the buckets that are full again, and drops them all when too many are left.
//
// The buckets refill on the steady clock: a step of the PC's wall clock neither empties nor fills
// them. Safe from any thread; the lock is held only for one `allow`.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "http/server.h"

namespace quarnel::lan {

class Limiter {
 public:
  Limiter(double burst, double per_second) : burst_(burst), per_second_(per_second) {}

  // Takes a token of `key`'s bucket at `now`; false when it has none left.
  bool allow(std::string_view key, base::SteadyTime now) EXCLUDES(mu_);

 private:
  struct Bucket {
    double tokens;
    base::SteadyTime at;  // the last refill
  };

  double refilled(const Bucket& bucket, base::SteadyTime now) const;
  void forget(base::SteadyTime now) REQUIRES(mu_);

  const double burst_;
  const double per_second_;
  base::Mutex mu_;  // guards buckets_
  std::map<std::string, Bucket, std::less<>> buckets_ GUARDED_BY(mu_);
};

// The key of the limiters for a request's sender: its remote address without the port.
std::string_view senderOf(const http::Request& req);

}  // namespace quarnel::lan
