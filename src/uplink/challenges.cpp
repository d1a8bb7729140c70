// Posting and deleting the public-name keeper's acme-challenge record over a session of its own,
// one call at a time.
#include "uplink/challenges.h"

namespace quarnel::uplink {
namespace {

const std::string kPath = std::string(kAPIPrefix) + "acme-challenge";

}  // namespace

base::Status Challenges::Set(const base::Context& ctx, const std::string& label,
                             const std::string& value) {
  base::MutexLock lock(mu_);
  const std::string body = ChallengeRequestJSON({value, label});
  return session_.Run(ctx, [&](const std::string& access) {
    return api_.call(ctx, "POST", kPath, bearer(access), body);
  });
}

base::Status Challenges::Clear(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  return session_.Run(ctx, [&](const std::string& access) {
    return api_.call(ctx, "DELETE", kPath, bearer(access), std::nullopt);
  });
}

}  // namespace quarnel::uplink
