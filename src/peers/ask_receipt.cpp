// Asking the heard siblings whether one of them issued a receipt under a page's key already,
// before the fiscal keeper numbers one of its own.
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "peers/internal/asker.h"
#include "peers/internal/call.h"
#include "peers/internal/rows.h"

namespace quarnel::peers {

namespace {

// Every heard sibling gets the whole limit, whatever its calls did before: one that could
// answer and is cut short lets this bridge number a receipt a second time.
constexpr base::Duration kAskWithin = std::chrono::seconds(3);

}  // namespace

std::optional<base::Bytes> Asker::ask(const base::Context& ctx, std::string_view key) {
  const std::vector<SibPtr> asked = whom();
  if (asked.empty()) return std::nullopt;
  // Everything but the unreserved characters is escaped, "+" included, which a query would
  // read as a blank.
  const std::string path =
      "/peer/v1/receipt?key=" + boost::urls::encode(key, boost::urls::unreserved_chars);
  for (const SibPtr& s : asked) {
    if (std::optional<base::Bytes> payload = askOne(ctx, s, path)) return payload;
  }
  return std::nullopt;
}

std::vector<SibPtr> Asker::whom() {
  std::vector<SibPtr> asked;
  const base::SteadyTime now = b_.steady();
  base::MutexLock lock(roster_.mu);
  // Every heard sibling, also one stood in for, one that cannot be called or one that rests
  // after a ticket it did not take: what the tick and the relay made of it says nothing of
  // whether it issued this receipt, and a page that gave up on it may be trying here.
  for (const SibPtr& s : roster_.inOrder()) {
    if (isHeard(roster_.state(s), now)) asked.push_back(s);
  }
  return asked;
}

std::optional<base::Bytes> Asker::askOne(const base::Context& ctx, const SibPtr& s,
                                         const std::string& path) {
  base::Bytes payload;
  const base::SteadyTime began = b_.steady();
  const base::Status called =
      calls_.call(ctx.WithTimeout(kAskWithin), s, "GET", path, std::nullopt,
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
  roster_.failed(s, began, &called.Err());
  // Each question: the log shows every receipt numbered here without a heard sibling's word.
  b_.log.Warn("a sibling did not answer whether it issued a receipt; this bridge numbers its own",
              {{"sibling", roster_.nameOf(s)}, {"error", called.Err()}});
  return std::nullopt;
}

}  // namespace quarnel::peers
