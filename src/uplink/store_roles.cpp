/*
 * Turns the store's refusal of an unusable job into the spool role's own error.
 */
#include "uplink/store_roles.h"

namespace quarnel::uplink {

base::Result<store::Outcome> StoreSpool::Accept(const base::Context& ctx, const store::Job& job) {
  base::Result<store::Outcome> outcome = store_->Accept(ctx, job);
  if (!outcome.Ok() && base::As<store::UnusableJob>(outcome.Err()) != nullptr) {
    // The original error stays as the cause.
    return base::Error::WithPayload(outcome.Err().Text(), SpoolRefused{}, outcome.Err());
  }
  return outcome;
}

}  // namespace quarnel::uplink
