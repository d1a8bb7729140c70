// Writing an intent's members as the pages' feed shows them, which a sibling's copy row begins with
// as well.
#include "lan/intent_out.h"

#include <string_view>

#include "base/json_html.h"
#include "base/time_text.h"

namespace quarnel::lan {

void TextOrNull(base::JsonWriter& w, const std::string& text) {
  if (text.empty()) {
    // Callers have already written the key, so an empty text still needs a value after it.
    w.Null();
  } else {
    w.String(text);
  }
}

void WriteIntentMembers(base::JsonWriter& w, const store::Intent& in) {
  w.Key("idempotencyKey").String(in.key).Key("kind").String(in.kind);
  w.Key("orderId");
  // The order the intent was recorded with wins. An order.place names none, so it shows the id
  // from the server, or null while there is none.
  TextOrNull(w, in.order_id.empty() ? in.result_order_id : in.order_id);
  w.Key("afterIntent");
  TextOrNull(w, in.after_intent);
  const std::string_view payload(reinterpret_cast<const char*>(in.payload.data()),
                                 in.payload.size());
  // Put in as raw text, not parsed and written again, so spacing and key order survive. The
  // payload must already be valid JSON, or the whole object would break.
  w.Key("payload").Raw(base::EscapeHtmlInJson(payload));
  w.Key("deviceClock");
  TextOrNull(w, in.device_clock);
  w.Key("recordedAt").String(base::FormatRfc3339Utc(in.recorded_at, base::Fraction::kMillis));
  w.Key("state").String(in.state);
  if (!in.outcome.empty()) w.Key("outcome").String(in.outcome);
  if (!in.order_number.empty()) w.Key("orderNumber").String(in.order_number);
  if (!in.reason.empty()) w.Key("reason").String(in.reason);
}

}  // namespace quarnel::lan
