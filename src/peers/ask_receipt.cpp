// Asking the heard siblings whether one of them issued a receipt under a page's key already,
// before the fiscal keeper numbers one of its own.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "peers/internal/asker.h"
#include "peers/internal/call.h"
#include "peers/internal/rows.h"

namespace quarnel::peers {

namespace {

constexpr base::Duration kAskWithin = std::chrono::seconds(3);
// A sibling whose calls are failing is asked within this, so that a receipt issued while the
// sibling is cut off does not wait the whole limit on it.
constexpr base::Duration kAskFailingWithin = std::chrono::milliseconds(500);

}  // namespace

std::optional<base::Bytes> Asker::ask(const base::Context& ctx, std::string_view key) {
  const std::vector<Asked> asked = whom();
  if (asked.empty()) return std::nullopt;
  // Everything but the unreserved characters is escaped, "+" included, which a query would
  // read as a blank.
  const std::string path =
      "/peer/v1/receipt?key=" + boost::urls::encode(key, boost::urls::unreserved_chars);
  for (const Asked& a : asked) {
    if (std::optional<base::Bytes> payload = askOne(ctx, a, path)) return payload;
  }
  return std::nullopt;
}

std::vector<Asker::Asked> Asker::whom() {
  std::vector<Asked> asked;
  const base::SteadyTime now = b_.steady();
  base::MutexLock lock(roster_.mu);
  for (const SibPtr& s : roster_.inOrder()) {
    const SibState& known = roster_.state(s);
    if (!isHeard(known, now)) continue;
    // Every heard sibling is asked, also one stood in for (back from a silence, or one that keeps
    // starting again), since a page that gave up on it may be trying here: only one whose calls
    // fail (it cannot be called, or it rests after a failed call) is left out.
    if (known.unreachable || roster_.resting(s->id, now)) continue;
    asked.push_back({s, known.last_call == CallOutcome::kFailed ? kAskFailingWithin : kAskWithin});
  }
  return asked;
}

std::optional<base::Bytes> Asker::askOne(const base::Context& ctx, const Asked& a,
                                         const std::string& path) {
  const SibPtr& s = a.sib;
  base::Bytes payload;
  const base::SteadyTime began = b_.steady();
  const base::Status called =
      calls_.call(ctx.WithTimeout(a.within), s, "GET", path, std::nullopt,
                  [&](std::string_view body) -> base::Status {
                    QUARNEL_ASSIGN_OR_RETURN(payload, readReceiptAnswer(body));
                    return base::OkStatus();
                  });
  if (called.Ok()) {
    // Every answer, a refusal too, is the sibling heard and its calls working.
    roster_.answered(s);
    if (payload.empty()) return std::nullopt;
    return payload;
  }
  if (const Refusal* refused = base::As<Refusal>(called.Err()); refused != nullptr) {
    roster_.answered(s);
    if (refused->status != 404) {
      b_.log.Warn(
          "a sibling would not say whether it issued a receipt; this bridge numbers its own",
          {{"sibling", roster_.nameOf(s)}, {"status", refused->status}});
    }
    return std::nullopt;
  }
  // The page gave up, or the bridge is closing: nothing is known of the sibling.
  if (ended_.SayIfEnded(ctx, called.Err())) return std::nullopt;
  roster_.failed(s, began);
  // After a question that got no answer the sibling rests, as after a ticket it did not take:
  // the receipts issued meanwhile do not ask it.
  roster_.rest(s->id);
  // Once for each stretch of failed calls, which an answered call ends.
  once_.sayOnce(receiptKey(s->id),
                "a sibling did not answer whether it issued a receipt; this bridge numbers its own",
                {{"sibling", roster_.nameOf(s)}, {"error", called.Err()}});
  return std::nullopt;
}

}  // namespace quarnel::peers
