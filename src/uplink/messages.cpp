// Writing the bridge API's requests as compact JSON and reading its answers into their messages,
// member by member, by the API's reading rule.
#include "uplink/messages.h"

#include <boost/json/value.hpp>
#include <initializer_list>
#include <string>
#include <variant>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "uplink/internal/readers.h"
#include "uplink/internal/wire.h"

namespace quarnel::uplink {
namespace {

using base::JsonWriter;
using wire::Members;

// Writers.

// One JSON object whose members `write(w)` writes, as compact text.
template <typename WriteFn>
std::string objectJSON(WriteFn write) {
  JsonWriter w;
  w.BeginObject();
  // `write` has to close each array and object it opens, since the `EndObject` after it ends only
  // the outer object.
  write(w);
  w.EndObject();
  return w.Take();
}

// Writes the key in both cases, so that a missing number goes out as null and not as a missing
// member: 8080 under "httpPort" gives "httpPort":8080, an empty optional gives "httpPort":null.
void optionalInt(JsonWriter& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.Key(key);
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

// Writes a value without its key, so the caller must have written the key first, as
// `HeartbeatJSON` does with "lan". The three ports are always present, null or not, while the
// certificate and the public name disappear when there is none.
void writeLANPorts(JsonWriter& w, const LANPorts& lan) {
  w.BeginObject();
  optionalInt(w, "httpPort", lan.http_port);
  optionalInt(w, "httpsPort", lan.https_port);
  if (!lan.root_certificate.empty()) {
    w.Key("rootCertificate").String(lan.root_certificate);
  }
  optionalInt(w, "peerPort", lan.peer_port);
  if (lan.public_name) {
    w.Key("publicName").BeginObject();
    w.Key("label").String(lan.public_name->label);
    w.Key("notAfter").String(lan.public_name->not_after);
    w.EndObject();
  }
  w.EndObject();
}

// Writes one element of the "intents" array. The key, the kind, the staff user and the payload are
// written even when empty; the members between them are skipped when empty, so that "nothing
// given" is told by absence and not by an empty text or list.
void writeEnvelope(JsonWriter& w, const IntentEnvelope& e) {
  w.BeginObject();
  w.Key("idempotencyKey").String(e.idempotency_key);
  w.Key("kind").String(e.kind);
  if (!e.order_id.empty()) w.Key("orderId").String(e.order_id);
  if (!e.after_intent.empty()) w.Key("afterIntent").String(e.after_intent);
  if (!e.offline_printed.empty()) {
    w.Key("offlinePrinted").BeginArray();
    for (const auto& p : e.offline_printed) w.String(p);
    w.EndArray();
  }
  if (!e.device_clock.empty()) w.Key("deviceClock").String(e.device_clock);
  if (!e.server_clock_seen.empty()) w.Key("serverClockSeen").String(e.server_clock_seen);
  w.Key("staffUserId").String(e.staff_user_id);
  w.Key("payload");
  // The key is already written, so some value must follow it; null stands in for an empty payload,
  // which would otherwise leave the object malformed.
  if (e.payload.empty()) {
    w.Null();
  } else {
    // The payload goes in as JSON text and not as a quoted string, so it has to be one complete
    // JSON value already.
    w.Raw(e.payload);
  }
  w.EndObject();
}

// Readers.

// Reads the top-level object of an answer with `read(members)`.
template <typename ReadFn>
base::Status readAnswer(std::string_view body, ReadFn read) {
  // `value` owns the tree that `object` points into, so it must stay alive until `read` has
  // returned; the readers therefore run inside this call and put what they need into the message.
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value value, base::ParseJson(body));
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* object, wire::asObject(value, ""));
  return read(Members(*object, ""));
}

// The object member `key` read with `read(members)`; nothing is read when it is absent or null.
template <typename ReadFn>
base::Status readObject(const Members& m, std::string_view key, ReadFn read) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* o, m.Object(key));
  if (o == nullptr) return {};
  // The nested reader gets the path of this member, so that an error deeper down can name where it
  // happened.
  return read(Members(*o, m.Path(key)));
}

// These four overloads match the four alternatives of `Field::field`, and `readFields` picks among
// them by the type of the field. A field of a new type needs both a new alternative there and an
// overload here.
base::Status readMember(const Members& m, std::string_view key, std::string& out) {
  return m.Text(key, out);
}
base::Status readMember(const Members& m, std::string_view key, std::int64_t& out) {
  return m.Whole(key, out);
}
base::Status readMember(const Members& m, std::string_view key, bool& out) {
  return m.Flag(key, out);
}
base::Status readMember(const Members& m, std::string_view key, std::vector<std::string>& out) {
  return m.Texts(key, out);
}

// One member of a message and the field of `T` it is read into.
template <typename T>
struct Field {
  std::string_view key;
  // A pointer to member, not to an object: the table says which field of any `T` is meant, and
  // `readFields` joins it with the actual message. The variant lets one table mix texts, numbers,
  // flags and lists of texts.
  std::variant<std::string T::*, std::int64_t T::*, bool T::*, std::vector<std::string> T::*> field;
};

// Reads each member into its field, in the order given; the first failure ends the reading.
template <typename T>
base::Status readFields(const Members& m, T& out, std::initializer_list<Field<T>> fields) {
  for (const Field<T>& f : fields) {
    // `out.*field` is the field itself, by reference, so the chosen `readMember` writes straight
    // into the message. Fields read before a failure keep their new values.
    QUARNEL_RETURN_IF_ERROR(
        std::visit([&](auto field) { return readMember(m, f.key, out.*field); }, f.field));
  }
  return {};
}

// An absent or null "bridge" is a success that leaves `out` untouched, so a caller that needs the
// bridge must check for its id itself.
base::Status readBridge(const Members& m, std::string_view key, Bridge& out) {
  return readObject(m, key, [&](const Members& b) {
    return readFields<Bridge>(b, out,
                              {{"id", &Bridge::id},
                               {"name", &Bridge::name},
                               {"storeId", &Bridge::store_id},
                               {"role", &Bridge::role}});
  });
}

// Each element of a list member that is an object; a null element stays a zero value.
template <typename T, typename ReadFn>
base::Status readObjects(const Members& m, std::string_view key, std::vector<T>& out, ReadFn read) {
  const boost::json::value* v = m.Get(key);
  if (v == nullptr) return {};
  if (!v->is_array()) return base::Error(m.Path(key) + " is not a list");
  // The elements are gathered apart and moved into `out` only after the last one was read: a bad
  // element leaves the caller's list as it was, and a good list replaces the old one instead of
  // adding to it.
  std::vector<T> items;
  for (const auto& item : v->get_array()) {
    T value;
    if (!item.is_null()) {
      // The count of items so far is the index of this element, because null elements are pushed
      // as well. For [null, 5] the list holds one item when 5 is reached, so the error names index
      // [1].
      const std::string where = m.Path(key) + "[" + std::to_string(items.size()) + "]";
      QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* o, wire::asObject(item, where));
      QUARNEL_RETURN_IF_ERROR(read(Members(*o, where), value));
    }
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

// Copies the member's text out of the scan, so that the message does not depend on the answer's
// body staying alive. An absent member gives an empty string.
std::string raw(const std::vector<base::RawMember>& members, std::string_view key) {
  const std::string_view* v = base::FindMember(members, key);
  return v == nullptr ? std::string() : std::string(*v);
}

}  // namespace

std::string PairRequestJSON(const PairRequest& m) {
  return objectJSON([&](JsonWriter& w) {
    w.Key("code").String(m.code);
    w.Key("publicKey").String(m.public_key);
    w.Key("version").String(m.version);
    w.Key("platform").String(m.platform);
  });
}

// Both lists are written even when empty, as [], whereas "lan" and "peers" depend on whether their
// optionals are set.
std::string HeartbeatJSON(const Heartbeat& m) {
  JsonWriter w;
  w.BeginObject();
  w.Key("version").String(m.version);
  w.Key("platform").String(m.platform);
  w.Key("addresses").BeginArray();
  for (const auto& a : m.addresses) w.String(a);
  w.EndArray();
  w.Key("printers").BeginArray();
  for (const auto& p : m.printers) {
    w.BeginObject();
    w.Key("id").String(p.id);
    w.Key("reach").String(p.reach);
    w.Key("paper").String(p.paper);
    w.Key("cover").String(p.cover);
    w.EndObject();
  }
  w.EndArray();
  if (m.lan) {
    w.Key("lan");
    writeLANPorts(w, *m.lan);
  }
  // Tests whether the list is there, not whether it has elements: a set but empty list is sent as
  // "peers":[], an unset one is not sent at all.
  if (m.peers) {
    w.Key("peers").BeginArray();
    for (const auto& p : *m.peers) {
      w.BeginObject();
      w.Key("id").String(p.id);
      w.Key("reachable").Bool(p.reachable);
      if (!p.last_heard_at.empty()) w.Key("lastHeardAt").String(p.last_heard_at);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string AckRequestJSON(const AckRequest& m) {
  return objectJSON([&](JsonWriter& w) { w.Key("seq").Int(m.seq); });
}

std::string NackRequestJSON(const NackRequest& m) {
  return objectJSON([&](JsonWriter& w) {
    w.Key("error").String(m.error);
    w.Key("retryable").Bool(m.retryable);
    w.Key("uncertain").Bool(m.uncertain);
  });
}

std::string ChallengeRequestJSON(const ChallengeRequest& m) {
  return objectJSON([&](JsonWriter& w) {
    w.Key("value").String(m.value);
    if (!m.label.empty()) w.Key("label").String(m.label);
  });
}

// Keeps the order of `intents`; an empty vector gives {"intents":[]}.
std::string IntentsRequestJSON(const std::vector<IntentEnvelope>& intents) {
  return objectJSON([&](JsonWriter& w) {
    w.Key("intents").BeginArray();
    for (const auto& e : intents) writeEnvelope(w, e);
    w.EndArray();
  });
}

// The bridge is read first, so a malformed one ends the reading before the device token is
// touched.
base::Status decodeInto(std::string_view body, Paired& out) {
  return readAnswer(body, [&](const Members& m) -> base::Status {
    QUARNEL_RETURN_IF_ERROR(readBridge(m, "bridge", out.bridge));
    return readFields<Paired>(m, out, {{"deviceToken", &Paired::device_token}});
  });
}

// The token and its lifetime are read before the bridge, so they may already be filled when a
// malformed bridge fails the answer; the returned status decides, not the fields.
base::Status decodeInto(std::string_view body, SessionAnswer& out) {
  return readAnswer(body, [&](const Members& m) -> base::Status {
    QUARNEL_RETURN_IF_ERROR(
        readFields<SessionAnswer>(m, out,
                                  {{"accessToken", &SessionAnswer::access_token},
                                   {"expiresIn", &SessionAnswer::expires_in}}));
    return readBridge(m, "bridge", out.bridge);
  });
}

// Works in two passes over the same body: the parsed tree gives the typed members, then a scan of
// the text gives the members that are only carried. The scan comes last, so a failure among the
// typed members leaves the raw ones unchanged.
base::Status decodeInto(std::string_view body, Synced& out) {
  return readAnswer(body, [&](const Members& m) -> base::Status {
    QUARNEL_RETURN_IF_ERROR(readBridge(m, "bridge", out.bridge));
    if (const auto* printers = m.Get("printers")) {
      if (!printers->is_array()) return base::Error("printers is not a list");
      // Cleared only once a list is known to be there, so that a reused `out` gets the new
      // printers in place of the old ones, and an answer without the member keeps those it had.
      out.printers.clear();
      for (const auto& element : printers->get_array()) {
        // `readPrinter` returns no status: an unreadable element is kept with its `problem` set,
        // so one bad printer does not cost the whole sync.
        out.printers.push_back(readPrinter(element));
      }
    }
    QUARNEL_RETURN_IF_ERROR(readFields<Synced>(m, out, {{"pollSeconds", &Synced::poll_seconds}}));
    QUARNEL_ASSIGN_OR_RETURN(const auto members, base::ScanObject(body));
    // Unlike the typed members, these five are assigned in every case: one that is absent empties
    // its field instead of leaving the former text.
    out.lan = raw(members, "lan");
    out.siblings = raw(members, "siblings");
    out.public_name = raw(members, "publicName");
    out.fiscal_offline = raw(members, "fiscalOffline");
    out.fiscal_report = raw(members, "fiscalReport");
    return {};
  });
}

// Goes around `readAnswer` and its type checks, so the two members can still be had from a sync
// answer that `decodeInto` rejects, for instance one whose "pollSeconds" is a text.
void fiscalMembers(std::string_view body, RawJSON& fiscal_offline, RawJSON& fiscal_report) {
  auto members = base::ScanObject(body);
  if (!members.Ok()) {
    // Both are emptied so that texts from an earlier answer do not pass for this one's.
    fiscal_offline.clear();
    fiscal_report.clear();
    return;
  }
  fiscal_offline = raw(*members, "fiscalOffline");
  fiscal_report = raw(*members, "fiscalReport");
}

base::Status decodeInto(std::string_view body, HeartbeatAnswer& out) {
  return readAnswer(body, [&](const Members& m) -> base::Status {
    QUARNEL_RETURN_IF_ERROR(readFields<HeartbeatAnswer>(
        m, out,
        {{"serverTime", &HeartbeatAnswer::server_time}, {"discover", &HeartbeatAnswer::discover}}));
    return readObject(m, "update", [&](const Members& u) -> base::Status {
      // Filled apart and stored only when both members were read without error, so a failure does
      // not leave a half-read offer in `out.update`. A member that is merely absent is no error
      // and stays an empty text in the offer.
      UpdateOffer offer;
      QUARNEL_RETURN_IF_ERROR(readFields<UpdateOffer>(
          u, offer,
          {{"manifest", &UpdateOffer::manifest}, {"signature", &UpdateOffer::signature}}));
      out.update = offer;
      return {};
    });
  });
}

base::Status decodeInto(std::string_view body, JobsAnswer& out) {
  return readAnswer(body, [&](const Members& m) -> base::Status {
    // One malformed job fails the whole answer and leaves `out.jobs` as it was. A null element
    // becomes a job with an empty id and `seq` 0, so users of the list must expect such an entry.
    QUARNEL_RETURN_IF_ERROR(readObjects(m, "jobs", out.jobs, [](const Members& j, Job& job) {
      return readFields<Job>(j, job,
                             {{"id", &Job::id},
                              {"printerId", &Job::printer_id},
                              {"seq", &Job::seq},
                              {"idempotencyKey", &Job::idempotency_key},
                              {"bytesBase64", &Job::bytes_base64},
                              {"attempt", &Job::attempt}});
    }));
    return readFields<JobsAnswer>(m, out, {{"hasMore", &JobsAnswer::has_more}});
  });
}

base::Status decodeInto(std::string_view body, ChangesAnswer& out) {
  return readAnswer(body, [&](const Members& m) -> base::Status {
    return readFields<ChangesAnswer>(
        m, out, {{"cursor", &ChangesAnswer::cursor}, {"changed", &ChangesAnswer::changed}});
  });
}

// Reads the plain members, then the number block, then the documents; when a later part fails, the
// earlier ones are already in `out`, the new cursor among them, so the cursor must not be used
// unless the status is good.
base::Status decodeInto(std::string_view body, DocumentsAnswer& out) {
  return readAnswer(body, [&](const Members& m) -> base::Status {
    QUARNEL_RETURN_IF_ERROR(
        readFields<DocumentsAnswer>(m, out,
                                    {{"cursor", &DocumentsAnswer::cursor},
                                     {"unchanged", &DocumentsAnswer::unchanged},
                                     {"serverClock", &DocumentsAnswer::server_clock}}));
    QUARNEL_RETURN_IF_ERROR(readObject(m, "numberBlock", [&](const Members& b) -> base::Status {
      // Starts from a fresh block, so the numbers of an earlier block do not mix with those of
      // this one.
      NumberBlock nb;
      QUARNEL_RETURN_IF_ERROR(readFields<NumberBlock>(b, nb,
                                                      {{"blockId", &NumberBlock::block_id},
                                                       {"prefix", &NumberBlock::prefix},
                                                       {"firstNumber", &NumberBlock::first_number},
                                                       {"lastNumber", &NumberBlock::last_number},
                                                       {"nextNumber", &NumberBlock::next_number}}));
      out.number_block = nb;
      return {};
    }));
    // The parsed object serves only to check that the member is there and of the right type; its
    // contents are taken from the text below.
    QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* documents, m.Object("documents"));
    if (documents != nullptr) {
      // The documents are carried as the exact bytes they came as.
      QUARNEL_ASSIGN_OR_RETURN(const auto top, base::ScanObject(body));
      const std::string_view* span = base::FindMember(top, "documents");
      // A second scan, over the text of "documents" alone, splits it by kind:
      // {"a":{"n":1},"b":null} gives "a" the text {"n":1} and "b" the text null.
      QUARNEL_ASSIGN_OR_RETURN(const auto kinds, base::ScanObject(*span));
      // Assigns kind by kind without clearing the map, so kinds that this answer does not mention
      // keep what `out` already held.
      for (const auto& kind : kinds) out.documents[kind.key] = std::string(kind.value);
    }
    return {};
  });
}

base::Status decodeInto(std::string_view body, IntentsAnswer& out) {
  return readAnswer(body, [&](const Members& m) -> base::Status {
    QUARNEL_RETURN_IF_ERROR(
        readFields<IntentsAnswer>(m, out, {{"serverClock", &IntentsAnswer::server_clock}}));
    // The results stay in the order of the answer, and a null element keeps its place as a result
    // whose texts are all empty, the idempotency key included.
    return readObjects(m, "results", out.results, [](const Members& r, IntentResult& result) {
      return readFields<IntentResult>(r, result,
                                      {{"idempotencyKey", &IntentResult::idempotency_key},
                                       {"outcome", &IntentResult::outcome},
                                       {"reason", &IntentResult::reason},
                                       {"orderId", &IntentResult::order_id},
                                       {"orderNumber", &IntentResult::order_number},
                                       {"originalOutcome", &IntentResult::original_outcome},
                                       {"error", &IntentResult::error}});
    });
  });
}

}  // namespace quarnel::uplink
