// The JSON forms of found printers, of a search's result and of the account the search ran as.
#include "base/time_text.h"
#include "discover/found.h"

namespace quarnel::discover {
namespace {

// Key and value are written together or not at all, since a key without its value would break the
// object.
void timeUnlessZero(base::JsonWriter& w, const char* key, base::WallTime t) {
  if (!base::IsZero(t)) w.Key(key).String(base::FormatRfc3339Local(t));
}

}  // namespace

void WriteFound(base::JsonWriter& w, const Found& f) {
  w.BeginObject();
  w.Key("transport").String(f.transport);
  w.Key("address").String(f.address);
  w.Key("name").String(f.name);
  if (!f.detail.empty()) w.Key("detail").String(f.detail);
  // Presence decides, not content: a Line left at its defaults is still written, with baud 0 and
  // two empty strings.
  if (f.serial) {
    w.Key("serial").BeginObject();
    w.Key("baud").Int(f.serial->baud);
    w.Key("parity").String(f.serial->parity);
    w.Key("flow").String(f.serial->flow);
    w.EndObject();
  }
  // The EndObject in this chain closes only the inner object; the printer's own stays open until
  // the end of the function.
  if (f.ble) w.Key("ble").BeginObject().Key("profile").String(f.ble->profile).EndObject();
  if (f.usb)
    w.Key("usb").BeginObject().Key("serialNumber").String(f.usb->serial_number).EndObject();
  w.EndObject();
}

// With both times zero, no printers and no problems this gives {"printers":[]}, so a reader finds
// the array even after an empty search.
void WriteResult(base::JsonWriter& w, const Result& r) {
  w.BeginObject();
  timeUnlessZero(w, "at", r.at);
  timeUnlessZero(w, "sweptAt", r.swept_at);
  w.Key("printers").BeginArray();
  for (const Found& f : r.printers) WriteFound(w, f);
  w.EndArray();
  if (!r.problems.empty()) {
    w.Key("problems").BeginArray();
    for (const std::string& p : r.problems) w.String(p);
    w.EndArray();
  }
  w.EndObject();
}

void WriteSelf(base::JsonWriter& w, const Self& s) {
  w.BeginObject();
  w.Key("user").String(s.user);
  w.Key("elevated").Bool(s.elevated);
  w.Key("service").Bool(s.service);
  // Tests whether a session is known, not its value, so session 0 is written too.
  if (s.session) w.Key("session").Uint(*s.session);
  w.EndObject();
}

std::string FoundJSON(const Found& f) {
  base::JsonWriter w;
  WriteFound(w, f);
  return w.Take();
}

}  // namespace quarnel::discover
