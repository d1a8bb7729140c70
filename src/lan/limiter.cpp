// The token-bucket rate limiter of the pages' expensive calls, its bound on the buckets kept, and
// the sender's address a bucket is kept for.
#include "lan/internal/limiter.h"

#include <algorithm>

namespace quarnel::lan {

namespace {

constexpr std::size_t kMaxBuckets = 1024;

}  // namespace

double Limiter::refilled(const Bucket& bucket, base::SteadyTime now) const {
  // A caller reads the clock before it takes the lock, so another may have refilled later.
  if (now <= bucket.at) return bucket.tokens;
  const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
  return std::min(burst_, bucket.tokens + elapsed * per_second_);
}

bool Limiter::allow(std::string_view key, base::SteadyTime now) {
  base::MutexLock lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxBuckets) forget(now);
    it = buckets_.emplace(std::string(key), Bucket{burst_, now}).first;
  }
  Bucket& bucket = it->second;
  if (now > bucket.at) {
    bucket.tokens = refilled(bucket, now);
    bucket.at = now;
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void Limiter::forget(base::SteadyTime now) {
  std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, now) >= burst_; });
  // Still too many senders in a moment: start afresh rather than grow.
  if (buckets_.size() >= kMaxBuckets) buckets_.clear();
}

std::string_view senderOf(const http::Request& req) {
  const http::Endpoints& ends = req.Info().endpoints;
  return ends.remote_host.empty() ? std::string_view(ends.remote_address)
                                  : std::string_view(ends.remote_host);
}

}  // namespace quarnel::lan
