// Reading the members of the status document the tray uses, and the dot, words and actions the tray
// shows for the bridge's phase, link, printers and siblings.
#include "tray/state.h"

#include <boost/json/value.hpp>
#include <limits>

#include "base/json_read.h"

namespace quarnel::tray {
namespace {

namespace json = boost::json;

// Null and missing members leave the field as it is; a value of another type is an error
// that names the member.
base::Error wrongType(std::string_view what, std::string_view want) {
  // For {"phase":1} this gives "phase is not a text", which ReadStatus then wraps in its own
  // message.
  return base::Error(std::string(what) + " is not " + std::string(want));
}

// Folds missing and null into one null pointer, so callers test once. The pointer reaches into the
// parsed document and is good only while that lives.
const json::value* member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

base::Status readText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = member(o, key);
  if (v == nullptr) return base::OkStatus();
  if (!v->is_string()) return wrongType(key, "a text");
  out = std::string(v->get_string());
  return base::OkStatus();
}

// Three outcomes: an error for a wrong type, a null pointer for a missing or null member, else a
// pointer into the document. Callers must test for null before they follow it.
base::Result<const json::object*> readObject(const json::object& o, std::string_view key) {
  const json::value* v = member(o, key);
  if (v == nullptr) return static_cast<const json::object*>(nullptr);
  if (!v->is_object()) return wrongType(key, "an object");
  return &v->get_object();
}

base::Status readPrinters(const json::object& doc, Status& s) {
  QUARNEL_ASSIGN_OR_RETURN(const json::object* printers, readObject(doc, "printers"));
  if (printers == nullptr) return base::OkStatus();
  for (const auto& [id, v] : *printers) {
    Printer p;
    // A printer given as null is still entered, with an empty reach, so it is known but not
    // counted as unreachable.
    if (!v.is_null()) {
      if (!v.is_object()) return wrongType("a printer", "an object");
      QUARNEL_RETURN_IF_ERROR(readText(v.get_object(), "reach", p.reach));
    }
    s.printers[std::string(id)] = std::move(p);
  }
  return base::OkStatus();
}

base::Status readPeers(const json::object& doc, Status& s) {
  QUARNEL_ASSIGN_OR_RETURN(const json::object* peers, readObject(doc, "peers"));
  if (peers == nullptr) return base::OkStatus();
  Peers p;
  if (const json::value* v = member(*peers, "standingIn"); v != nullptr) {
    if (!v->is_array()) return wrongType("standingIn", "a list");
    for (const json::value& name : v->get_array()) {
      if (!name.is_string()) return wrongType("a name in standingIn", "a text");
      p.standing_in.emplace_back(name.get_string());
    }
  }
  // Set whenever the document has a peers object, even without standingIn; the list is then empty,
  // which Of treats like no peers at all.
  s.peers = std::move(p);
  return base::OkStatus();
}

base::Status readOffline(const json::object& doc, Status& s) {
  QUARNEL_ASSIGN_OR_RETURN(const json::object* offline, readObject(doc, "offline"));
  if (offline == nullptr) return base::OkStatus();
  Offline o;
  QUARNEL_ASSIGN_OR_RETURN(const json::object* receipts, readObject(*offline, "receipts"));
  if (receipts != nullptr) {
    Receipts r;
    if (const json::value* on = member(*receipts, "on"); on != nullptr) {
      if (!on->is_bool()) return wrongType("on", "true or false");
      r.on = on->get_bool();
    }
    if (const json::value* n = member(*receipts, "numbersLeft"); n != nullptr) {
      // A number with a fraction, such as 1.5, is neither integer kind and is refused. The bound
      // is tested before the cast, as 9223372036854775808 would otherwise turn negative.
      if (n->is_int64()) {
        r.numbers_left = n->get_int64();
      } else if (n->is_uint64() &&
                 n->get_uint64() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        r.numbers_left = static_cast<std::int64_t>(n->get_uint64());
      } else {
        return wrongType("numbersLeft", "a whole number");
      }
    }
    // An empty receipts object still counts as present, with the defaults: off and 0 numbers left.
    o.receipts = r;
  }
  s.offline = std::move(o);
  return base::OkStatus();
}

// The count of printers whose reach is exactly "unreachable"; "unknown" and the rest never
// count.
std::int64_t unreachable(const Status& s) {
  std::int64_t n = 0;
  for (const auto& [id, p] : s.printers) {
    if (p.reach == "unreachable") ++n;
  }
  return n;
}

// The tests run from the outside in, so that neither optional is followed while unset. Zero
// numbers left still gives a line; only receipts being off or absent gives none.
std::string receiptsLine(const Status& s, const Words& words) {
  if (!s.offline || !s.offline->receipts || !s.offline->receipts->on) return "";
  return words.receipts(s.offline->receipts->numbers_left);
}

}  // namespace

base::Result<Status> ReadStatus(std::string_view body) {
  QUARNEL_ASSIGN_OR_RETURN(json::value doc, base::ParseJson(body));
  if (!doc.is_object()) return base::Error("the status is not an object");
  const json::object& o = doc.get_object();
  Status s;
  // Each step runs only if the one before it succeeded, so the first error is the one reported and
  // the half-filled status is dropped. The readers copy their texts out, so the result does not
  // depend on doc.
  base::Status read = readText(o, "phase", s.phase);
  if (read.Ok()) read = readText(o, "link", s.link);
  if (read.Ok()) read = readPrinters(o, s);
  if (read.Ok()) read = readPeers(o, s);
  if (read.Ok()) read = readOffline(o, s);
  if (!read.Ok()) return base::Wrap(read.Err(), "the status cannot be read");
  return s;
}

// The first match wins, so the order of the tests is the order of importance: a bridge that is
// offline with an unreachable printer shows "offline", not "printers-down". Moving a test changes
// what users see.
View Of(const std::optional<Status>& status, const Words& words) {
  if (!status) return {kRed, words.not_running, false, false, false, "", "not-running"};
  const Status& s = *status;
  // Only here can the bridge be enabled. A phase other than "disabled" and "unpaired", even an
  // empty one, goes on to the link.
  if (s.phase == "disabled") return {kGrey, words.disabled, true, false, true, "", "disabled"};
  if (s.phase == "unpaired") return {kGrey, words.unpaired, false, false, true, "", "unpaired"};
  // From here on the bridge runs: it can be switched off and restarted.
  const std::string line = receiptsLine(s, words);
  const auto running = [&line](Dot dot, std::string text, const char* name) {
    return View{dot, std::move(text), false, true, true, line, name};
  };
  if (s.link == "offline") return running(kAmber, words.offline, "offline");
  if (s.link == "rejected") return running(kRed, words.rejected, "rejected");
  // Takes in a missing or unknown link as well, so the printers and siblings below are judged only
  // while connected.
  if (s.link != "connected") return running(kAmber, words.starting, "starting");
  if (const std::int64_t down = unreachable(s); down > 0) {
    return running(kAmber, words.printers_down(down), "printers-down");
  }
  // The list must be tested too, since peers may be set with nobody stood in for.
  if (s.peers && !s.peers->standing_in.empty()) {
    return running(kAmber, words.standing_in(s.peers->standing_in), "standing-in");
  }
  return running(kGreen, words.working, "working");
}

}  // namespace quarnel::tray
