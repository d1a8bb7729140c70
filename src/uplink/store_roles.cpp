#include "uplink/store_roles.h"

#include <string_view>

namespace quarnel::uplink {
namespace {

// The texts of the spool's refusals that no retry changes; they name no error value of their
// own, and everything else the spool answers is a failure of the store.
constexpr std::string_view kRefusals[] = {
    "spool: a job needs a key, a printer id and a job id",
    "spool: the server offered a job under the key of a local one: ",
};

bool refusal(const base::Error& err) {
  for (std::string_view text : kRefusals) {
    if (std::string_view(err.Text()).substr(0, text.size()) == text) return true;
  }
  return false;
}

}  // namespace

base::Result<store::Outcome> StoreSpool::Accept(const base::Context& ctx, const store::Job& job) {
  base::Result<store::Outcome> outcome = store_->Accept(ctx, job);
  if (!outcome.Ok() && refusal(outcome.Err())) {
    return base::Error::WithPayload(outcome.Err().Text(), SpoolRefused{}, outcome.Err());
  }
  return outcome;
}

}  // namespace quarnel::uplink
