// The peer protocol's bodies: writing the intent and number rows and the feeds' answers, reading a
// sibling's rows back into copies with their checks, and the print and receipt bodies.
#include "peers/internal/rows.h"

#include <optional>

#include "base/base64.h"
#include "base/json_html.h"
#include "base/json_read.h"
#include "base/time_text.h"
#include "base/trim_space.h"
#include "base/utf8.h"
#include "lan/intent_out.h"
#include "lan/intent_rules.h"
#include "lan/page_key.h"

namespace quarnel::peers {

namespace {

constexpr std::size_t kMaxReason = 4096;
// What a copy carries beyond a page's intent: the bridge that recorded it, the member of staff,
// and short words (the server's outcome, order numbers and their blocks).
constexpr std::size_t kMaxOrigin = 64;
constexpr std::size_t kMaxStaff = 200;
constexpr std::size_t kMaxWord = 64;

std::string_view asText(const base::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The members of one row read by their forms; false when one does not read as its form.
class RowReader {
 public:
  explicit RowReader(const std::vector<base::RawMember>& members) : members_(members) {}

  // Text or null (null and absence give ""); false for any other JSON value.
  bool text(std::string_view key, std::string& out) {
    const std::string_view* raw = base::FindMember(members_, key);
    if (raw == nullptr) return true;
    auto value = base::ParseJson(*raw);
    if (!value.Ok()) return false;
    if (value->is_null()) return true;
    if (!value->is_string()) return false;
    out = std::string(value->as_string());
    return true;
  }
  bool texts(std::string_view key, std::vector<std::string>& out) {
    const std::string_view* raw = base::FindMember(members_, key);
    if (raw == nullptr) return true;
    auto value = base::ParseJson(*raw);
    if (!value.Ok()) return false;
    if (value->is_null()) return true;
    if (!value->is_array()) return false;
    for (const auto& item : value->as_array()) {
      if (!item.is_string()) return false;
      out.emplace_back(item.as_string());
    }
    return true;
  }
  std::string_view raw(std::string_view key) {
    const std::string_view* raw = base::FindMember(members_, key);
    return raw == nullptr ? std::string_view() : *raw;
  }

 private:
  const std::vector<base::RawMember>& members_;
};

// The row with what names no character dropped from its reasons (bytes that are not UTF-8,
// escapes of half a surrogate pair), as a reason is made safe to keep; none when its reasons
// hold nothing of that, or when the row does not scan as an object even so.
std::optional<std::string> withReasonsMadeText(std::string_view raw) {
  auto members = base::ScanCheckedObject(raw);
  if (!members.Ok()) return std::nullopt;
  std::string row;
  std::size_t copied = 0;  // the bytes of `raw` up to here are in `row`
  for (const base::RawMember& m : *members) {
    if (m.key != "reason" || !m.value.starts_with('"')) continue;
    const std::string text = base::DropInvalidInJsonString(m.value);
    if (text.size() == m.value.size()) continue;
    const auto at = static_cast<std::size_t>(m.value.data() - raw.data());
    row.append(raw.substr(copied, at - copied)).append(text);
    copied = at + m.value.size();
  }
  if (copied == 0) return std::nullopt;
  return row.append(raw.substr(copied));
}

// A reason this bridge may keep: within 4,096 bytes, cut at a character. It is valid UTF-8, as
// JSON reads.
std::string safeReason(std::string reason) {
  if (reason.size() <= kMaxReason) return reason;
  std::size_t cut = kMaxReason;
  // Back to the first byte of the character the cut split.
  while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
  reason.resize(cut);
  return reason;
}

// Whether a copy may be kept: the rules of a page's intent (intent_rules.h) where the copy
// carries what a page sends, and the copy's own for the rest.
bool usable(const store::Intent& in) {
  if (!lan::GoodPageKey(in.key) || !lan::CopyableKind(in.kind) ||
      !lan::FitsText(in.origin, 1, kMaxOrigin) ||
      !lan::CheckPayload(asText(in.payload), in.kind).empty()) {
    return false;
  }
  for (const std::string* s : {&in.order_id, &in.result_order_id, &in.after_intent}) {
    if (!lan::GoodOrderRef(*s)) return false;
  }
  for (const std::string* s : {&in.device_clock, &in.server_clock}) {
    if (!lan::FitsText(*s, 0, lan::kMostClock)) return false;
  }
  for (const std::string* s : {&in.outcome, &in.order_number}) {
    if (!lan::FitsText(*s, 0, kMaxWord)) return false;
  }
  if (!lan::FitsText(in.staff_user_id, 0, kMaxStaff) ||
      in.offline_printed.size() > lan::kMostPrinted) {
    return false;
  }
  for (const std::string& p : in.offline_printed) {
    if (!lan::GoodPrinterId(p)) return false;
  }
  return in.state == store::kIntentDone || in.state == store::kIntentSending ||
         in.state == store::kIntentWaiting;
}

std::optional<std::int64_t> int64Of(const boost::json::value& v) {
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_uint64());
  }
  return std::nullopt;
}

// "rev" and "more" of a feed's answer.
base::Status readHead(const std::vector<base::RawMember>& members, std::int64_t& rev, bool& more) {
  if (const std::string_view* raw = base::FindMember(members, "rev")) {
    auto v = base::ParseJson(*raw);
    std::optional<std::int64_t> n = v.Ok() ? int64Of(*v) : std::nullopt;
    if (!n) return base::Error("rev is not a revision");
    rev = *n;
  }
  if (const std::string_view* raw = base::FindMember(members, "more")) {
    auto v = base::ParseJson(*raw);
    if (!v.Ok() || !v->is_bool()) return base::Error("more is not true or false");
    more = v->as_bool();
  }
  return base::OkStatus();
}

}  // namespace

void rowOf(base::JsonWriter& w, const store::Intent& in) {
  w.BeginObject();
  lan::WriteIntentMembers(w, in);
  w.Key("origin").String(in.origin).Key("staffUserId").String(in.staff_user_id);
  if (!in.offline_printed.empty()) {
    w.Key("offlinePrinted").BeginArray();
    for (const std::string& p : in.offline_printed) w.String(p);
    w.EndArray();
  }
  if (!in.server_clock.empty()) w.Key("serverClockSeen").String(in.server_clock);
  w.Key("recordedOrderId");
  lan::TextOrNull(w, in.order_id);
  w.EndObject();
}

RowIn<store::Intent> rowIn(std::string_view raw) {
  RowIn<store::Intent> out;
  auto members = base::ScanObject(raw);
  // Read again, as a text of its own, when only its reasons held what is not text.
  std::optional<std::string> cleaned;
  if (!members.Ok() && (cleaned = withReasonsMadeText(raw))) members = base::ScanObject(*cleaned);
  if (!members.Ok()) return out;
  RowReader r(*members);
  store::Intent& in = out.copy;
  std::string order_id;
  std::string recorded_at;
  std::string reason;
  if (!r.text("idempotencyKey", in.key) || !r.text("kind", in.kind) ||
      !r.text("orderId", order_id) || !r.text("afterIntent", in.after_intent) ||
      !r.text("deviceClock", in.device_clock) || !r.text("recordedAt", recorded_at) ||
      !r.text("state", in.state) || !r.text("outcome", in.outcome) ||
      !r.text("orderNumber", in.order_number) || !r.text("reason", reason) ||
      !r.text("origin", in.origin) || !r.text("staffUserId", in.staff_user_id) ||
      !r.texts("offlinePrinted", in.offline_printed) ||
      !r.text("serverClockSeen", in.server_clock) || !r.text("recordedOrderId", in.order_id)) {
    return out;
  }
  if (in.state == store::kIntentDone) in.result_order_id = std::move(order_id);
  const std::string payload = base::UnescapeHtmlInJson(base::TrimSpace(r.raw("payload")));
  in.payload.assign(payload.begin(), payload.end());
  if (auto at = base::ParseRfc3339(recorded_at); at.Ok()) in.recorded_at = at->at;
  out.usable = usable(in);
  in.reason = safeReason(std::move(reason));
  return out;
}

bool numberIn(const store::NumberCopy& n) {
  return lan::GoodPageKey(n.key) && lan::FitsText(n.number, 1, kMaxWord) &&
         lan::FitsText(n.block_id, 0, kMaxWord) && lan::FitsText(n.origin, 1, kMaxOrigin);
}

RowIn<store::NumberCopy> numberRowIn(std::string_view raw) {
  RowIn<store::NumberCopy> out;
  auto members = base::ScanObject(raw);
  if (!members.Ok()) return out;
  RowReader r(*members);
  store::NumberCopy& n = out.copy;
  if (!r.text("key", n.key) || !r.text("number", n.number) || !r.text("blockId", n.block_id) ||
      !r.text("origin", n.origin)) {
    return out;
  }
  out.usable = numberIn(n);
  out.quiet = !out.usable;
  return out;
}

std::string intentsAnswerOf(const store::IntentsPage& page) {
  base::JsonWriter w;
  w.BeginObject().Key("rev").Int(page.next).Key("more").Bool(page.more).Key("intents");
  w.BeginArray();
  for (const store::Intent& in : page.intents) rowOf(w, in);
  w.EndArray().EndObject();
  return w.Take();
}

std::string numbersAnswerOf(const store::NumbersPage& page) {
  base::JsonWriter w;
  w.BeginObject().Key("rev").Int(page.next).Key("more").Bool(page.more).Key("numbers");
  w.BeginArray();
  for (const store::NumberCopy& n : page.numbers) {
    w.BeginObject().Key("key").String(n.key).Key("number").String(n.number);
    w.Key("blockId").String(n.block_id).Key("origin").String(n.origin).EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

base::Result<FeedAnswer> readFeedAnswer(std::string_view body, std::string_view feed) {
  QUARNEL_RETURN_IF_ERROR(base::CheckJsonShape(body));
  QUARNEL_ASSIGN_OR_RETURN(std::vector<base::RawMember> members, base::ScanCheckedObject(body));
  FeedAnswer out;
  QUARNEL_RETURN_IF_ERROR(readHead(members, out.rev, out.more));
  if (const std::string_view* rows = base::FindMember(members, feed); rows && *rows != "null") {
    QUARNEL_ASSIGN_OR_RETURN(out.rows, base::ScanCheckedArray(*rows));
  }
  return out;
}

std::string printRequestBody(std::string_view key, std::string_view printer_id,
                             const base::Bytes& bytes) {
  base::JsonWriter w;
  w.BeginObject().Key("key").String(key).Key("printerId").String(printer_id);
  w.Key("bytesBase64").String(base::Base64Encode(bytes, base::Base64::kStd)).EndObject();
  return w.Take();
}

base::Result<std::string> readPrintAnswer(std::string_view body) {
  QUARNEL_ASSIGN_OR_RETURN(boost::json::value answer, base::ParseJson(body));
  if (!answer.is_object()) return base::Error("the answer is not an object");
  const boost::json::value* state = answer.as_object().if_contains("state");
  if (state == nullptr || !state->is_string()) return std::string();
  return std::string(state->as_string());
}

base::Result<base::Bytes> readReceiptAnswer(std::string_view body) {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<base::RawMember> members, base::ScanObject(body));
  const std::string_view* payload = base::FindMember(members, "payload");
  if (payload == nullptr || *payload == "null") return base::Bytes();
  const std::string kept = base::UnescapeHtmlInJson(*payload);
  return base::Bytes(kept.begin(), kept.end());
}

}  // namespace quarnel::peers
