// The token bucket per key, with the table started afresh when it would pass its bound.
#include "peers/internal/limiter.h"

#include <algorithm>

namespace quarnel::peers {

bool Limiter::allow(std::string_view key, base::SteadyTime now) {
  base::MutexLock lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxKeys) buckets_.clear();
    it = buckets_.emplace(std::string(key), Bucket{burst_, now}).first;
  }
  Bucket& bucket = it->second;
  if (now > bucket.at) {
    const double seconds = std::chrono::duration<double>(now - bucket.at).count();
    bucket.tokens = std::min(burst_, bucket.tokens + seconds * per_second_);
    bucket.at = now;
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

}  // namespace quarnel::peers
