// Reading the server's list of siblings, entry by entry with a problem for each one left out, and
// writing and reading the kept form of the taken entries.
#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/trim_space.h"
#include "netif/ip.h"
#include "peers/sibling.h"

namespace quarnel::peers {

namespace json = boost::json;

namespace {

constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kMaxPrinters = 64;
const char kKeyError[] = "its public key is not an Ed25519 key in base64";

// A text member: missing or null is empty; none when it is no string or longer than `max`
// bytes (after trimming, when asked).
std::optional<std::string> textOf(const json::object& o, std::string_view key, std::size_t max,
                                  bool trim) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  std::string_view s(v->get_string());
  // Trimming comes before the length check, so blanks around the text do not count toward `max`.
  if (trim) s = base::TrimSpace(s);
  if (s.size() > max) return std::nullopt;
  return std::string(s);
}

// Accepts the null pointer that `if_contains` gives for an absent member. Only a number held as a
// signed 64-bit integer counts: 1.5 or a quoted "5" gives none.
std::optional<std::int64_t> intOf(const json::value* v) {
  if (v != nullptr && v->is_int64()) return v->get_int64();
  return std::nullopt;
}

// A private IPv4 address written as one, in canonical dotted form; none for anything else.
std::optional<std::string> privateAddress(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view text(v.get_string());
  // An IPv4-mapped IPv6 address is not taken for its IPv4 address here.
  if (text.find(':') != std::string_view::npos) return std::nullopt;
  const std::optional<netif::IP> ip = netif::ParseIP(text);
  if (!ip || ip->size() != 4 || !netif::IsPrivate4(*ip)) return std::nullopt;
  return netif::Dotted({(*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]});
}

// Takes the raw text because "serial" must be cut from it as written, while the other members come
// from parsing the same text. A text of the wrong type or over its limit drops the whole printer.
// A missing name, transport or address is merely empty, but the id must be there.
std::optional<Printer> printerOf(std::string_view raw) {
  auto parsed = base::ParseJson(raw);
  if (!parsed.Ok() || !parsed->is_object()) return std::nullopt;
  const json::object& o = parsed->get_object();
  auto id = textOf(o, "id", 64, false);
  auto name = textOf(o, "name", 200, false);
  auto transport = textOf(o, "transport", 32, false);
  auto address = textOf(o, "address", 255, false);
  if (!id || id->empty() || !name || !transport || !address) return std::nullopt;
  Printer p{*id, *name, *transport, *address, ""};
  if (auto members = base::ScanObject(raw); members.Ok()) {
    if (const std::string_view* serial = base::FindMember(*members, "serial")) {
      p.serial = std::string(*serial);
    }
  }
  return p;
}

// A missing or malformed "printers" gives an empty list and does not cost the sibling its place.
std::vector<Printer> printersOf(std::string_view raw_entry) {
  std::vector<Printer> out;
  auto members = base::ScanObject(raw_entry);
  if (!members.Ok()) return out;
  const std::string_view* list = base::FindMember(*members, "printers");
  if (list == nullptr) return out;
  auto items = base::ScanArray(*list);
  if (!items.Ok()) return out;
  for (std::string_view item : *items) {
    // Counts the printers taken, not the items seen, so unusable ones earlier in the list use up
    // no room.
    if (out.size() == kMaxPrinters) break;
    if (auto p = printerOf(item)) out.push_back(std::move(*p));
  }
  return out;
}

// An empty `problem` means `sibling` is usable so far. `Parse` may still set one afterwards, for
// the rules that one entry alone cannot answer.
struct Entry {
  Sibling sibling;
  std::string problem;
  std::string named;  // the id the entry names, of any length; empty when it names none
};

// Checks what the entry shows by itself; comparing it with `self`, with the entries already taken
// and with the cap is left to `Parse`. Only the id and the key are required. An unusable name,
// role, rank, address, port or printer is blanked or skipped and the entry stays.
Entry parseOne(std::string_view raw) {
  Entry e;
  auto parsed = base::ParseJson(raw);
  if (!parsed.Ok() || !parsed->is_object()) return {{}, "it is not an object", ""};
  const json::object& o = parsed->get_object();
  // Read without a length limit and before any `leftOut` call, so that an id too long to be taken
  // is still passed on: one of 65 bytes fails the limit of 64 below, yet ends up in `left_out`.
  e.named = textOf(o, "id", std::string_view::npos, true).value_or("");
  // Builds a new Entry with a blank sibling, so the fields filled in up to that point do not
  // travel with the problem.
  const auto leftOut = [&e](std::string problem) { return Entry{{}, std::move(problem), e.named}; };
  Sibling& s = e.sibling;
  auto id = textOf(o, "id", 64, true);
  if (!id || id->empty()) return leftOut("it has no id");
  s.id = *id;
  s.name = textOf(o, "name", 200, true).value_or("");
  s.role = textOf(o, "role", 32, true).value_or("");
  // Null and absent differ here: a null rank becomes 0, while a missing, negative or fractional
  // one stays unset.
  if (const json::value* rank = o.if_contains("rank")) {
    if (rank->is_null()) {
      s.rank = 0;
    } else if (auto n = intOf(rank); n && *n >= 0) {
      s.rank = *n;
    }
  }
  auto key = textOf(o, "publicKey", 128, true);
  if (!key || key->empty()) return leftOut("it has no public key to check it by");
  // Has to be set before the check below, since `Key` decodes this member.
  s.public_key = *key;
  if (!s.Key().Ok()) return leftOut(kKeyError);
  if (const json::value* list = o.if_contains("addresses"); list != nullptr && list->is_array()) {
    for (const json::value& item : list->get_array()) {
      if (s.addresses.size() == kMaxAddresses) break;
      if (auto a = privateAddress(item)) s.addresses.push_back(std::move(*a));
    }
  }
  // The range is checked on the 64-bit value before it is narrowed, so 0 and 65536 both leave the
  // port unset.
  if (auto port = intOf(o.if_contains("peerPort")); port && *port >= 1 && *port <= 65535) {
    s.peer_port = static_cast<int>(*port);
  }
  // Gets the raw entry and not `o`, because the printers' "serial" text is sliced from the source.
  s.printers = printersOf(raw);
  return e;
}

}  // namespace

// Decodes the text again on every call and checks the length only. Whether the 32 bytes make a
// usable verifier shows when `Roster::set` builds one from them.
base::Result<std::array<std::uint8_t, 32>> Sibling::Key() const {
  auto raw = base::Base64Decode(public_key, base::Base64::kStd);
  if (!raw.Ok() || raw->size() != 32) return base::Error(kKeyError);
  std::array<std::uint8_t, 32> key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

ParsedSiblings Parse(std::string_view raw, std::string_view self) {
  ParsedSiblings out;
  raw = base::TrimSpace(raw);
  if (raw.empty() || raw == "null") return out;
  auto items = base::ScanArray(raw);
  if (!items.Ok()) {
    out.problems.push_back("siblings is not a list");
    return out;
  }
  // Set only once the text has scanned as an array. From here on even `[]` is an answer, meaning
  // that no siblings are listed, whereas the returns above leave the caller with those it has.
  out.listed = true;
  // Ids are collected here first and filtered after the loop, because a later entry may still be
  // taken under an id whose earlier entry was left out.
  std::vector<std::string> left_out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    Entry e = parseOne((*items)[i]);
    if (e.problem.empty()) {
      // The order decides which problem is reported: a repeat of a taken id after the eighth is
      // "listed twice", not one too many. Duplicates are looked for among taken entries only, so
      // an unusable first entry does not block a good second one.
      if (e.sibling.id == self) {
        e.problem = "it is this bridge";
      } else if (std::any_of(out.siblings.begin(), out.siblings.end(),
                             [&](const Sibling& s) { return s.id == e.sibling.id; })) {
        e.problem = "it is listed twice";
      } else if (out.siblings.size() == kMaxSiblings) {
        e.problem = fmt::format("more than {} siblings are listed", kMaxSiblings);
      }
    }
    if (!e.problem.empty()) {
      out.problems.push_back(fmt::format("siblings[{}] is left out: {}", i, e.problem));
      if (!e.named.empty() && e.named != self) left_out.push_back(std::move(e.named));
    } else {
      out.siblings.push_back(std::move(e.sibling));
    }
  }
  // Looks into `out.left_out` while the loop below is filling it, which is what removes repeats:
  // c, d, c comes out as c, d.
  const auto named = [&out](std::string_view id) {
    return std::any_of(out.siblings.begin(), out.siblings.end(),
                       [&](const Sibling& s) { return s.id == id; }) ||
           std::find(out.left_out.begin(), out.left_out.end(), id) != out.left_out.end();
  };
  for (std::string& id : left_out) {
    if (!named(id)) out.left_out.push_back(std::move(id));
  }
  return out;
}

std::string WriteSiblings(const std::vector<Sibling>& siblings) {
  base::JsonWriter w;
  w.BeginArray();
  for (const Sibling& s : siblings) {
    w.BeginObject();
    w.Key("id").String(s.id).Key("name").String(s.name).Key("role").String(s.role);
    w.Key("rank");
    // Null stands for an absent rank, and `keptInt` reads it back as absent. `Parse` turns a null
    // rank into 0, so the two readers cannot stand in for each other.
    s.rank ? w.Int(*s.rank) : w.Null();
    w.Key("publicKey").String(s.public_key).Key("addresses").BeginArray();
    for (const std::string& a : s.addresses) w.String(a);
    w.EndArray().Key("peerPort");
    s.peer_port ? w.Int(*s.peer_port) : w.Null();
    w.Key("printers").BeginArray();
    for (const Printer& p : s.printers) {
      w.BeginObject().Key("id").String(p.id).Key("name").String(p.name);
      w.Key("transport").String(p.transport).Key("address").String(p.address);
      // The text is already JSON, so it goes in unquoted. An empty one is skipped because it would
      // leave a key without a value.
      if (!p.serial.empty()) w.Key("serial").Raw(p.serial);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  return w.Take();
}

namespace {

// Stricter than `textOf`: a wrong type is an error, and nothing is trimmed or measured. A missing
// or null member leaves `into` untouched, so callers pass a field that is still empty.
base::Status keptText(const json::object& o, std::string_view key, std::string& into) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_string()) return base::Error(fmt::format("{} is not a text", key));
  into = std::string(v->get_string());
  return base::OkStatus();
}

// The two layers separate the cases: an error for a value of the wrong type, an empty optional for
// a missing or null one.
base::Result<std::optional<std::int64_t>> keptInt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  if (!v->is_int64()) return base::Error(fmt::format("{} is not a whole number", key));
  return std::optional<std::int64_t>(v->get_int64());
}

// One member of the wrong type fails the record, but none is required. A record holding an id
// alone therefore reads back with an empty key; `Roster::set` notes its id and makes no sibling of
// it.
base::Result<Sibling> keptSibling(std::string_view raw) {
  auto parsed = base::ParseJson(raw);
  if (!parsed.Ok()) return parsed.Err();
  if (!parsed->is_object()) return base::Error("a sibling is not an object");
  const json::object& o = parsed->get_object();
  Sibling s;
  QUARNEL_RETURN_IF_ERROR(keptText(o, "id", s.id));
  QUARNEL_RETURN_IF_ERROR(keptText(o, "name", s.name));
  QUARNEL_RETURN_IF_ERROR(keptText(o, "role", s.role));
  QUARNEL_ASSIGN_OR_RETURN(s.rank, keptInt(o, "rank"));
  QUARNEL_RETURN_IF_ERROR(keptText(o, "publicKey", s.public_key));
  if (const json::value* list = o.if_contains("addresses"); list && !list->is_null()) {
    if (!list->is_array()) return base::Error("addresses is not a list");
    for (const json::value& a : list->get_array()) {
      if (!a.is_string()) return base::Error("an address is not a text");
      s.addresses.emplace_back(a.get_string());
    }
  }
  QUARNEL_ASSIGN_OR_RETURN(auto port, keptInt(o, "peerPort"));
  if (port) s.peer_port = static_cast<int>(*port);
  auto members = base::ScanObject(raw);
  if (!members.Ok()) return members.Err();
  // The scanner gives source text, not parsed values, so null is recognised by its spelling.
  if (const std::string_view* list = base::FindMember(*members, "printers");
      list != nullptr && *list != "null") {
    auto items = base::ScanArray(*list);
    if (!items.Ok()) return base::Error("printers is not a list");
    for (std::string_view item : *items) {
      auto p = base::ParseJson(item);
      if (!p.Ok() || !p->is_object()) return base::Error("a printer is not an object");
      const json::object& po = p->get_object();
      Printer printer;
      QUARNEL_RETURN_IF_ERROR(keptText(po, "id", printer.id));
      QUARNEL_RETURN_IF_ERROR(keptText(po, "name", printer.name));
      QUARNEL_RETURN_IF_ERROR(keptText(po, "transport", printer.transport));
      QUARNEL_RETURN_IF_ERROR(keptText(po, "address", printer.address));
      auto pm = base::ScanObject(item);
      if (pm.Ok()) {
        if (const std::string_view* serial = base::FindMember(*pm, "serial")) {
          printer.serial = std::string(*serial);
        }
      }
      s.printers.push_back(std::move(printer));
    }
  }
  return s;
}

}  // namespace

// All or nothing, unlike `Parse`: the first record that cannot be read fails the whole list.
base::Result<std::vector<Sibling>> ReadSiblings(std::string_view text) {
  auto items = base::ScanArray(text);
  if (!items.Ok()) return base::Wrap(items.Err(), "the kept siblings are not a list");
  std::vector<Sibling> out;
  for (std::string_view item : *items) {
    auto s = keptSibling(item);
    if (!s.Ok()) return base::Wrap(s.Err(), "the kept siblings cannot be read");
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace quarnel::peers
