// A token bucket per key: `burst` tokens, refilled at `per_second`. A table that would pass
// 256 keys starts afresh, so a flood of new keys costs memory only up to that bound.
//
// Thread-safety: `allow` takes the limiter's own lock; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"

namespace quarnel::peers {

class Limiter {
 public:
  Limiter(double burst, double per_second) : burst_(burst), per_second_(per_second) {}

  // Takes one token for `key` at `now`; false when there is none.
  bool allow(std::string_view key, base::SteadyTime now);

 private:
  struct Bucket {
    double tokens;
    base::SteadyTime at;
  };
  static constexpr std::size_t kMaxKeys = 256;

  const double burst_;
  const double per_second_;
  base::Mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_ GUARDED_BY(mu_);
};

}  // namespace quarnel::peers
