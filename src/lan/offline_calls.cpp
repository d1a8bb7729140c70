// The pages' offline calls: the kept documents, order numbers from the held block, recording and
// following offline intents, and receipts through the fiscal keeper.
#include "lan/internal/offline_calls.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <set>

#include "base/json_html.h"
#include "base/json_read.h"
#include "fiscal/refusal.h"
#include "fmt/format.h"
#include "lan/cursor.h"
#include "lan/intent_out.h"
#include "lan/internal/answer.h"
#include "lan/internal/body.h"
#include "lan/internal/intent_in.h"
#include "lan/internal/offline_gate.h"
#include "lan/internal/table.h"

namespace quarnel::lan {

namespace {

// These caps are byte counts given to the body readers. At 262144 bytes, a full batch of 50
// intents leaves about 5242 bytes for each, payload and braces included.
constexpr std::size_t kNumberBody = 4096;
constexpr std::size_t kIntentsBody = 262144;
constexpr std::size_t kReceiptBody = 327680;
// The number also stands in the refusal text of serveRecordIntents, so a change here changes what
// the pages are told.
constexpr std::size_t kMaxBatch = 50;
// The most intents one feed answer holds. With 250 recorded, the first answer has 200 and "more"
// true, the next has the last 50.
constexpr std::int64_t kFeedPage = 200;

// The first "since" of the request's query as a revision; none when it is not a cursor.
std::optional<std::int64_t> sinceOf(const http::Request& req) {
  // The target is the path with its query, as the request line has it; one that does not parse
  // ends as an invalid cursor.
  auto url = boost::urls::parse_origin_form(req.Target());
  if (!url) return std::nullopt;
  const auto params = url->params();
  const auto it = params.find("since");
  // A request without "since" is read like "since=", with empty text, which starts from the
  // beginning.
  return ReadCursor(it == params.end() ? "" : std::string((*it).value));
}

// The cursor of the request, or the refusal.
std::optional<http::Response> cursor(const http::Request& req, std::int64_t& since) {
  // `since` is written only when the cursor was read. An empty return means go on, so callers must
  // look at the refusal before they use the value.
  const std::optional<std::int64_t> read = sinceOf(req);
  if (!read) return problem(422, "invalid_cursor", "since must be a cursor this bridge gave");
  since = *read;
  return std::nullopt;
}

// JSON the bridge only carries, with "&", "<" and ">" escaped as every answer to the pages has
// them.
std::string carried(const base::Bytes& json) {
  return base::EscapeHtmlInJson(
      std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

void intentOut(base::JsonWriter& w, const store::Intent& in) {
  w.BeginObject();
  WriteIntentMembers(w, in);
  w.EndObject();
}

// The refusal of a batch that the store refused for one of its intents; none for another
// failure.
std::optional<http::Response> batchRefusal(const base::Error& err) {
  // The index counts within the vector given to RecordIntents. It names the right element for the
  // page only because serveRecordIntents keeps the order of the page's own array.
  const store::BatchError* batch = base::As<store::BatchError>(err);
  if (batch == nullptr) return std::nullopt;
  const std::string p = fmt::format("intents[{}]", batch->index);
  if (base::Is(err, store::ErrKeyRecordedOtherwise)) {
    return problem(409, "key_reused",
                   p + ": this idempotencyKey was recorded with another kind, order or payload");
  }
  if (base::Is(err, store::ErrUnknownAfterIntent)) {
    return problem(409, "parent_unknown",
                   p + ": afterIntent names no intent recorded before it, here or earlier");
  }
  if (base::Is(err, store::ErrTooManyIntents)) {
    return problem(507, "storage_full", p + ": " + store::ErrTooManyIntents.Text());
  }
  // A batch error with another cause is no fault of the page; the caller then answers it as a
  // failure of the store.
  return std::nullopt;
}

}  // namespace

// The handlers keep `this` and the address of gate_, so this object must stay in place for as long
// as the table serves. WithGrant checks the write right first, then the gate, then the staff
// member, and only then runs a handler, which reads the query or body itself.
void OfflineCalls::Route(Table& table) const {
  // Wraps a member function that needs no write right and no member of staff; the grant's claims
  // are dropped. `table` is held by reference, which is enough as the helper is used only within
  // Route.
  const auto reading = [this, &table](auto serve) {
    return table.WithGrant(
        {.write = false, .offline = &gate_, .staff_because = ""},
        [this, serve](http::Request& req, const GrantClaims&) { return (this->*serve)(req); });
  };
  table.Route("/lan/v1/documents", "GET", reading(&OfflineCalls::serveDocuments));
  table.Route(
      "/lan/v1/number", "POST",
      table.WithGrant({.write = true, .offline = &gate_, .staff_because = ""},
                      [this](http::Request& req, const GrantClaims&) { return serveNumber(req); }));
  table.RouteGetPost("/lan/v1/intents", reading(&OfflineCalls::serveIntents),
                     table.WithGrant({.write = true,
                                      .offline = &gate_,
                                      .staff_because = "an offline action is applied as someone's"},
                                     [this](http::Request& req, const GrantClaims& grant) {
                                       return serveRecordIntents(req, grant);
                                     }));
  table.Route(
      "/lan/v1/receipt", "POST",
      table.WithGrant(
          {.write = true, .offline = &gate_, .staff_because = "a receipt is issued as someone's"},
          [this](http::Request& req, const GrantClaims& grant) {
            return serveReceipt(req, grant);
          }));
}

// The answer's cursor is the page's revision. Sent back as "since", it brings only documents
// changed after it, so an unchanged store answers with an empty "documents" object.
http::Response OfflineCalls::serveDocuments(const http::Request& req) const {
  std::int64_t since = 0;
  if (std::optional<http::Response> refusal = cursor(req, since)) return std::move(*refusal);
  base::Result<store::DocumentsPage> page = gate_.Store().DocumentsSince(req.Context(), since);
  if (!page.Ok()) return gate_.Failed(req, "could not read the documents", page.Err());
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("cursor").String(std::to_string(page->rev)).Key("documents").BeginObject();
    // Raw puts the kept text into the answer unquoted, so a body must be whole, valid JSON or the
    // entire answer breaks.
    for (const auto& [kind, body] : page->kinds) w.Key(kind).Raw(carried(body));
    w.EndObject().EndObject();
  });
}

// The page's key makes the call repeatable: a page that lost the answer asks again with the same
// key and gets the same number, even after the block is used up.
http::Response OfflineCalls::serveNumber(http::Request& req) const {
  std::string key;
  if (std::optional<http::Response> refusal =
          readJSONUpTo(req, kNumberBody, [&](const boost::json::value& v) {
            // False here refuses the body itself: {"key":1} is answered 400, while a text that is
            // no good key gets 422 below.
            return v.is_object() && takeText(v.as_object(), "key", key);
          })) {
    return std::move(*refusal);
  }
  if (!GoodPageKey(key)) {
    return problem(422, "invalid_key",
                   "key must be the page's own key for this number, at most 200 characters");
  }
  base::Result<std::string> number = gate_.Store().GiveNumber(req.Context(), key);
  if (!number.Ok()) {
    if (base::Is(number.Err(), store::ErrNumberBlockUsedUp)) {
      return problem(409, "numbers_exhausted", store::ErrNumberBlockUsedUp.Text());
    }
    if (base::Is(number.Err(), store::ErrNoNumberBlock)) {
      return problem(409, "numbers_exhausted", store::ErrNoNumberBlock.Text());
    }
    return gate_.Failed(req, "could not hand out an order number", number.Err());
  }
  return reply(
      200, [&](base::JsonWriter& w) { w.BeginObject().Key("number").String(*number).EndObject(); });
}

// Works in three stages: the body is cut into raw elements, every element is read and checked,
// then all go to the store in one call. A refusal in the first two stages comes before the store
// has seen anything.
http::Response OfflineCalls::serveRecordIntents(http::Request& req,
                                                const GrantClaims& grant) const {
  std::string body;
  if (std::optional<http::Response> refusal = readUpTo(req, kIntentsBody, body)) {
    return std::move(*refusal);
  }
  // Half a surrogate pair is read here and refused for its own intent, in its own words.
  constexpr base::LoneSurrogates kTaken = base::LoneSurrogates::kTaken;
  base::Result<std::vector<base::RawMember>> members = base::ScanObject(body, kTaken);
  if (!members.Ok()) return notTheJSON();
  std::vector<std::string_view> sent;
  // A missing or null "intents" leaves the list empty and gets 422 below; a value that is not an
  // array, such as {}, gets 400.
  if (const std::string_view* list = base::FindMember(*members, "intents");
      list != nullptr && *list != "null") {
    base::Result<std::vector<std::string_view>> elements = base::ScanArray(*list, kTaken);
    if (!elements.Ok()) return notTheJSON();
    sent = std::move(*elements);
  }
  // The count is checked before any element is read, so 51 elements are refused for their number,
  // whatever they hold.
  if (sent.empty() || sent.size() > kMaxBatch) {
    return problem(422, "invalid_intents",
                   fmt::format("intents must hold from 1 to {} intents", kMaxBatch));
  }
  const std::vector<std::string> ids = options_.printable();
  // The printers are asked for once, so every intent of the batch is checked against the same set.
  const std::set<std::string, std::less<>> printers(ids.begin(), ids.end());
  std::vector<store::Intent> intents;
  intents.reserve(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    IntentRead read = readIntent(sent[i], fmt::format("intents[{}]", i), printers);
    if (!read.code.empty()) return problem(422, read.code, read.message);
    // Bridge and staff member come from the options and the grant and are set after reading, so
    // nothing in the body can choose them.
    read.intent.bridge_id = options_.bridge_id;
    read.intent.staff_user_id = grant.staff;
    intents.push_back(std::move(read.intent));
  }
  base::Result<store::Recorded> recorded = gate_.Store().RecordIntents(req.Context(), intents);
  if (!recorded.Ok()) {
    if (std::optional<http::Response> refusal = batchRefusal(recorded.Err())) {
      return std::move(*refusal);
    }
    return gate_.Failed(req, "could not record offline actions", recorded.Err());
  }
  // new_keys lists only what this call added. A batch sent again adds nothing, and the hub is not
  // told a second time.
  if (!recorded->new_keys.empty() && options_.hub != nullptr) {
    // The intents are already recorded at this point, so a hub that fails is only logged and the
    // page still gets its 200.
    if (const base::Status told = options_.hub->IntentRecorded(recorded->new_keys); !told.Ok()) {
      options_.log.Warn("could not tell the pages that offline actions were recorded",
                        {{"error", told.Err()}});
    }
  }
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("results").BeginArray();
    for (std::size_t i = 0; i < intents.size(); ++i) {
      // Pairs by position: the store must give one state for each intent, in the order they were
      // passed.
      w.BeginObject().Key("idempotencyKey").String(intents[i].key);
      w.Key("state").String(recorded->states[i]).EndObject();
    }
    w.EndArray().EndObject();
  });
}

// Covers this bridge's intents and those of its siblings. "cursor" is where the next call goes on,
// and "more" tells the page whether to make it at once.
http::Response OfflineCalls::serveIntents(const http::Request& req) const {
  std::int64_t since = 0;
  if (std::optional<http::Response> refusal = cursor(req, since)) return std::move(*refusal);
  const std::vector<std::string> siblings = options_.siblings();
  base::Result<store::IntentsPage> page =
      gate_.Store().IntentsSince(req.Context(), options_.bridge_id, siblings, since, kFeedPage);
  if (!page.Ok()) return gate_.Failed(req, "could not read the offline actions", page.Err());
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("cursor").String(std::to_string(page->next)).Key("intents").BeginArray();
    for (const store::Intent& in : page->intents) intentOut(w, in);
    w.EndArray().Key("more").Bool(page->more).EndObject();
  });
}

// Looks for an issuer before reading the body, so a bridge without one answers 409 even to a body
// that is not JSON.
http::Response OfflineCalls::serveReceipt(http::Request& req, const GrantClaims& grant) const {
  if (options_.receipts == nullptr) {
    return problem(409, "receipts_off", "this bridge issues no receipt offline");
  }
  std::string body;
  if (std::optional<http::Response> refusal = readUpTo(req, kReceiptBody, body)) {
    return std::move(*refusal);
  }
  // Parsed only to refuse what is not JSON; the result is dropped and the keeper gets the text
  // exactly as sent.
  if (!base::ParseJson(body).Ok()) return notTheJSON();
  base::Result<fiscal::IssuedReceipt> issued =
      options_.receipts->Issue(req.Context(), body, grant.staff);
  if (!issued.Ok()) {
    if (const fiscal::Refusal* refused = base::As<fiscal::Refusal>(issued.Err())) {
      return problem(refused->status, refused->code, refused->message);
    }
    return gate_.Failed(req, "could not issue a receipt", issued.Err());
  }
  // A repeated request comes back with `fresh` false and the earlier answer, so the hub hears of
  // each receipt once.
  if (issued->fresh && options_.hub != nullptr) {
    if (const base::Status told = options_.hub->IntentRecorded({issued->intent_key}); !told.Ok()) {
      options_.log.Warn("could not tell the pages that a receipt was issued",
                        {{"error", told.Err()}});
    }
  }
  // The keeper's bytes are copied without passing through a JSON writer, so a repeat is the same
  // byte for byte; only the closing newline is added.
  std::string answer(issued->answer.begin(), issued->answer.end());
  answer += '\n';
  http::Response res = http::Response::With(200, "application/json", std::move(answer));
  // Set by hand because this response is not built by reply().
  res.headers.Set("Cache-Control", "no-store");
  return res;
}

}  // namespace quarnel::lan
