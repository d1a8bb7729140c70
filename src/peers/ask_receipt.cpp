// Asking the heard siblings whether one of them issued a receipt under a page's key already,
// before the fiscal keeper numbers one of its own.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "peers/internal/call.h"
#include "peers/internal/rows.h"
#include "peers/internal/sib.h"

namespace quarnel::peers {

namespace {

constexpr base::Duration kAskWithin = std::chrono::seconds(3);

}  // namespace

std::optional<base::Bytes> Node::AskReceipt(const base::Context& ctx, std::string_view key) {
  std::vector<SibPtr> asked;
  {
    const base::TimePoint now = steady_();
    base::MutexLock lock(mu_);
    for (const std::string& id : order_) {
      const SibPtr& s = siblings_.at(id);
      if (isHeard(*s, now)) asked.push_back(s);
    }
  }
  if (asked.empty()) return std::nullopt;
  // Everything but the unreserved characters is escaped, "+" included, which a query would
  // read as a blank.
  const std::string path =
      "/peer/v1/receipt?key=" + boost::urls::encode(key, boost::urls::unreserved_chars);
  for (const SibPtr& s : asked) {
    base::Bytes payload;
    const base::Status called =
        call(ctx.WithTimeout(kAskWithin), s, "GET", path, std::nullopt,
             [&](std::string_view body) -> base::Status {
               QUARNEL_ASSIGN_OR_RETURN(payload, readReceiptAnswer(body));
               return base::OkStatus();
             });
    if (called.Ok()) {
      // Every answer, a refusal too, is the sibling heard and its calls working.
      answered(s);
      if (!payload.empty()) return payload;
      continue;
    }
    if (const Refusal* refused = base::As<Refusal>(called.Err()); refused != nullptr) {
      answered(s);
      if (refused->status != 404) {
        log_.Warn("a sibling would not say whether it issued a receipt; this bridge numbers its own",
                  {{"sibling", nameOf(s)}, {"status", refused->status}});
      }
      continue;
    }
    failed(s);
    log_.Warn("a sibling did not answer whether it issued a receipt; this bridge numbers its own",
              {{"sibling", nameOf(s)}, {"error", called.Err()}});
  }
  return std::nullopt;
}

}  // namespace quarnel::peers
