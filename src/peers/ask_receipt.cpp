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
// A sibling whose calls are failing is asked within this, so that a receipt issued while the
// sibling is cut off does not wait the whole limit on it.
constexpr base::Duration kAskFailingWithin = std::chrono::milliseconds(500);
// After a question that got no answer the sibling rests, as after a ticket it did not take:
// the receipts issued meanwhile do not ask it.
constexpr base::Duration kRest = std::chrono::seconds(2);

}  // namespace

std::optional<base::Bytes> Node::AskReceipt(const base::Context& ctx, std::string_view key) {
  struct Asked {
    SibPtr sib;
    base::Duration within;
  };
  std::vector<Asked> asked;
  {
    const base::TimePoint now = steady_();
    base::MutexLock lock(mu_);
    for (const std::string& id : order_) {
      const SibPtr& s = siblings_.at(id);
      if (!isHeard(*s, now)) continue;
      // Heard but not callable (stood in for), or resting after a failed call: not asked.
      const auto rest = resting_.find(id);
      if (s->unreachable || (rest != resting_.end() && rest->second > now)) continue;
      asked.push_back({s, base::IsZero(s->failing_since) ? kAskWithin : kAskFailingWithin});
    }
  }
  if (asked.empty()) return std::nullopt;
  // Everything but the unreserved characters is escaped, "+" included, which a query would
  // read as a blank.
  const std::string path =
      "/peer/v1/receipt?key=" + boost::urls::encode(key, boost::urls::unreserved_chars);
  for (const auto& [s, within] : asked) {
    base::Bytes payload;
    const base::Status called =
        call(ctx.WithTimeout(within), s, "GET", path, std::nullopt,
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
    {
      const base::TimePoint rest_until = steady_() + kRest;
      base::MutexLock lock(mu_);
      resting_[s->id] = rest_until;
    }
    // Once for each stretch of failed calls, which an answered call ends.
    sayOnce(receiptKey(s->id),
            "a sibling did not answer whether it issued a receipt; this bridge numbers its own",
            {{"sibling", nameOf(s)}, {"error", called.Err()}});
  }
  return std::nullopt;
}

}  // namespace quarnel::peers
