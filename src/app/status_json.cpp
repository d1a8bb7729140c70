// The document's JSON: members in the document's order, empty ones left out as its rules say.
#include "app/internal/json_members.h"
#include "app/status.h"
#include "base/time_text.h"

namespace quarnel::app {
namespace {

// Writes the time in the process's local zone and does not test for the zero time; callers whose
// key may be missing test before they call.
void timeMember(base::JsonWriter& w, const char* key, base::WallTime t) {
  w.Key(key).String(base::FormatRfc3339Local(t));
}

void writeOffline(base::JsonWriter& w, const OfflineStatus& o) {
  w.BeginObject();
  w.Key("intentsWaiting").Int(o.intents_waiting);
  // The age has a meaning only beside the time it was counted from, so one test covers both keys.
  if (!base::IsZero(o.documents_at)) {
    timeMember(w, "documentsAt", o.documents_at);
    w.Key("documentsAgeSeconds").Int(o.documents_age_seconds);
  }
  w.Key("numbersLeft").Int(o.numbers_left);
  textUnlessEmpty(w, "numberBlock", o.number_block);
  w.Key("strandedIntents").Int(o.stranded_intents);
  if (o.stranded_intents > 0) timeMember(w, "strandedSince", o.stranded_since);
  w.Key("ticketsWaiting").Int(o.tickets_waiting);
  w.Key("strandedTickets").Int(o.stranded_tickets);
  w.Key("copiesWaiting").Int(o.copies_waiting);
  // Two tests: whether there is a part, and whether that part is set and can be called. Both come
  // before the key, since a key without a value would break the JSON.
  if (o.receipts && *o.receipts) {
    w.Key("receipts");
    (*o.receipts)(w);
  }
  textUnlessEmpty(w, "problem", o.problem);
  w.EndObject();
}

}  // namespace

void WriteStatus(base::JsonWriter& w, const Status& s) {
  w.BeginObject();
  w.Key("product").String(s.product);
  w.Key("version").String(s.version);
  w.Key("phase").String(s.phase);
  textUnlessEmpty(w, "name", s.name);
  textUnlessEmpty(w, "origin", s.origin);
  textUnlessEmpty(w, "link", s.link);
  textUnlessEmpty(w, "detail", s.detail);
  // Written without a test, unlike the other times: each phase has a `since`.
  timeMember(w, "since", s.since);
  if (!s.printers.empty()) {
    w.Key("printers").BeginObject();
    // The map is ordered by id, so p1 is written before p2 whichever was added first.
    for (const auto& [id, health] : s.printers) {
      w.Key(id);
      health(w);
    }
    w.EndObject();
  }
  if (s.lan && *s.lan) {
    w.Key("lan");
    (*s.lan)(w);
  }
  if (s.peers && *s.peers) {
    w.Key("peers");
    (*s.peers)(w);
  }
  if (s.offline) {
    w.Key("offline");
    writeOffline(w, *s.offline);
  }
  w.EndObject();
}

void WriteFound(base::JsonWriter& w, const Found& f) {
  w.BeginObject();
  w.Key("as");
  // An account part that is not set becomes null, so the "as" key is there in every answer.
  if (f.as) {
    f.as(w);
  } else {
    w.Null();
  }
  textUnlessEmpty(w, "notSearching", f.not_searching);
  if (!base::IsZero(f.at)) timeMember(w, "at", f.at);
  if (!base::IsZero(f.swept_at)) timeMember(w, "sweptAt", f.swept_at);
  w.Key("printers").BeginArray();
  // Each part has to write exactly one value; the writer is handed over in the middle of the
  // array.
  for (const JsonPart& printer : f.printers) printer(w);
  w.EndArray();
  if (!f.problems.empty()) {
    w.Key("problems").BeginArray();
    for (const std::string& problem : f.problems) w.String(problem);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace quarnel::app
