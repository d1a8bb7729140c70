// Reading one intent a page sends into the store's form: its kind, keys, references and payload
// checked by the page-key rule and the intent rules, each refusal with its reason.
#include "lan/internal/intent_in.h"

#include <optional>

#include "base/json_read.h"
#include "base/quote.h"
#include "base/time_text.h"
#include "base/trim_space.h"
#include "fmt/format.h"

namespace quarnel::lan {

namespace {

// Compared after the key has been trimmed, and with case: "Receipt:" is not caught by it.
constexpr std::string_view kReceiptPrefix = "receipt:";

// A text member of a sent intent: absent and null are none; nullopt inside when the member
// is of another type.
struct Text {
  // Tells an absent or null member from an empty text. Only deviceClock depends on this: an empty
  // clock is present and refused as a time, while an empty orderId counts as none.
  bool present = false;
  std::string value;
};

// Three results: an empty Text for none, a trimmed value for a string, and nullopt for another
// type. So null gives none, " a " gives "a" and 5 gives nullopt.
std::optional<Text> textMember(const std::vector<base::RawMember>& members, std::string_view key) {
  const std::string_view* raw = base::FindMember(members, key);
  if (raw == nullptr || *raw == "null") return Text{};
  base::Result<boost::json::value> v = base::ParseJson(*raw);
  if (!v.Ok() || !v->is_string()) return std::nullopt;
  const std::string text(v->as_string());
  return Text{true, std::string(base::TrimSpace(text))};
}

// The length limit comes first, so an overlong text is never parsed.
bool isRfc3339(const std::string& clock) {
  return clock.size() <= kMostClock && base::ParseRfc3339(clock).Ok();
}

}  // namespace

// Checks run in a fixed order and the first failure is returned, so a page hears of one fault at a
// time. The prefix opens each message to say which intent is meant. The intent is filled only
// after the last check, so a refusal never carries half of one.
IntentRead readIntent(std::string_view raw, std::string_view prefix,
                      const std::set<std::string, std::less<>>& printable) {
  const std::string p(prefix);
  const auto refuse = [](std::string message, std::string code = "invalid_intents") {
    return IntentRead{std::move(code), std::move(message), {}};
  };
  const std::string unreadable =
      p +
      " must be an object {idempotencyKey, kind, orderId? | afterIntent?, payload, "
      "deviceClock?}";
  // A payload's lone surrogate escape is refused below, with its own reason.
  constexpr base::LoneSurrogates kTaken = base::LoneSurrogates::kTaken;
  // Members stay as raw JSON text here, and each is parsed only when needed. That lets the payload
  // be stored as the page wrote it.
  base::Result<std::vector<base::RawMember>> members = base::ScanObject(raw, kTaken);
  if (!members.Ok()) return refuse(unreadable);
  const std::optional<Text> key = textMember(*members, "idempotencyKey");
  const std::optional<Text> kind = textMember(*members, "kind");
  const std::optional<Text> order_id = textMember(*members, "orderId");
  const std::optional<Text> after = textMember(*members, "afterIntent");
  const std::optional<Text> clock = textMember(*members, "deviceClock");
  // Must come before the values are used: each of the five is empty when its member had the wrong
  // type.
  if (!key || !kind || !order_id || !after || !clock) return refuse(unreadable);

  // The value is already trimmed, so a key of spaces counts as missing too.
  if (key->value.empty()) {
    return refuse(p +
                  ".idempotencyKey is missing: without it an intent cannot be told from its "
                  "second sending");
  }
  if (!GoodPageKey(key->value)) {
    return refuse(p + ".idempotencyKey must be at most 200 characters, without control characters");
  }
  if (key->value.starts_with(kReceiptPrefix)) {
    return refuse(p +
                  ".idempotencyKey must not start with \"receipt:\": those are the receipts "
                  "this bridge issues");
  }
  // Stands before the general kind check so that a page gets the separate code not_offline_capable
  // for this kind.
  if (kind->value == "payment.taken") {
    return refuse(p + ": a card payment cannot be taken while the API is out of reach",
                  "not_offline_capable");
  }
  if (!PageKind(kind->value)) {
    return refuse(fmt::format("{}.kind must be one of {}", p, fmt::join(kPageKinds, ", ")));
  }
  if (!GoodOrderRef(order_id->value)) return refuse(p + ".orderId is too long");
  if (!GoodOrderRef(after->value)) return refuse(p + ".afterIntent is too long");
  // The three checks that follow leave two shapes: an order.place that names no order, or another
  // kind with exactly one of orderId and afterIntent. Code after them may rely on that.
  const bool place = kind->value == kOrderPlace;
  const bool has_order = !order_id->value.empty();
  const bool has_after = !after->value.empty();
  if (place && (has_order || has_after)) {
    return refuse(p + ": an order.place creates the order it is about, and names none");
  }
  if (!place && !has_order && !has_after) {
    return refuse(p + ": an intent of kind " + kind->value +
                  " names its order in orderId, or the order.place that made it in afterIntent");
  }
  if (has_order && has_after) {
    return refuse(p + " names its order with orderId or with afterIntent, never both");
  }

  // An absent payload becomes an empty view, and CheckPayload decides on it as on any other.
  const std::string_view* payload_raw = base::FindMember(*members, "payload");
  const std::string_view payload =
      payload_raw == nullptr ? std::string_view() : base::TrimSpace(*payload_raw);
  // An empty answer means the payload is good; otherwise it is the reason, written to follow the
  // words ".payload ".
  if (const std::string why = CheckPayload(payload, kind->value); !why.empty()) {
    return refuse(p + ".payload " + why);
  }
  // A clock that was sent must be valid for every kind; the next check makes it compulsory for
  // order.place alone.
  if (clock->present && !isRfc3339(clock->value)) {
    return refuse(p + ".deviceClock must be an RFC 3339 time");
  }
  if (place && !clock->present) {
    return refuse(p +
                  ".deviceClock is needed on an order.place: the time the order was taken on "
                  "the device");
  }

  std::vector<std::string> printed;
  const std::string_view* printed_raw = base::FindMember(*members, "offlinePrinted");
  // Null counts as absent, but an empty list does not: on a kind other than order.place even [] is
  // refused.
  if (printed_raw != nullptr && *printed_raw != "null") {
    const std::string bad_list =
        p + ".offlinePrinted must be a list of printer ids, on an order.place only";
    base::Result<boost::json::value> list = base::ParseJson(*printed_raw);
    // The order counts: the parse must have worked before the value is looked at, and it must be
    // an array before its size is read.
    if (!place || !list.Ok() || !list->is_array() || list->as_array().size() > kMostPrinted) {
      return refuse(bad_list);
    }
    for (const boost::json::value& id : list->as_array()) {
      if (!id.is_string() || !GoodPrinterId(id.as_string())) return refuse(bad_list);
      printed.emplace_back(id.as_string());
      // The form of an id is checked before its place in the shop's set, so only an id that passed
      // the form rule is quoted back in the message.
      if (!printable.contains(printed.back())) {
        return refuse(p + ".offlinePrinted names " + base::Quote(printed.back()) +
                      ", which is not one of this shop's bridge printers");
      }
    }
  }

  IntentRead read;
  read.intent.key = key->value;
  read.intent.kind = kind->value;
  read.intent.order_id = order_id->value;
  read.intent.after_intent = after->value;
  read.intent.offline_printed = std::move(printed);
  // Copies the text as sent, without the spaces around it; it is not parsed and written anew, so
  // number forms and member order stay as they were.
  read.intent.payload.assign(payload.begin(), payload.end());
  read.intent.device_clock = clock->value;
  return read;
}

}  // namespace quarnel::lan
