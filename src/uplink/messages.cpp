#include "uplink/messages.h"

#include <boost/json/value.hpp>
#include <string>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "uplink/readers.h"
#include "uplink/wire.h"

namespace quarnel::uplink {
namespace {

using base::JsonWriter;
using wire::Members;

// Writers.

void optionalInt(JsonWriter& w, std::string_view key, const std::optional<std::int64_t>& v) {
  w.Key(key);
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

void writeLANPorts(JsonWriter& w, const LANPorts& lan) {
  w.BeginObject();
  optionalInt(w, "httpPort", lan.httpPort);
  optionalInt(w, "httpsPort", lan.httpsPort);
  if (!lan.rootCertificate.empty()) {
    w.Key("rootCertificate").String(lan.rootCertificate);
  }
  optionalInt(w, "peerPort", lan.peerPort);
  if (lan.publicName) {
    w.Key("publicName").BeginObject();
    w.Key("label").String(lan.publicName->label);
    w.Key("notAfter").String(lan.publicName->notAfter);
    w.EndObject();
  }
  w.EndObject();
}

void writeEnvelope(JsonWriter& w, const IntentEnvelope& e) {
  w.BeginObject();
  w.Key("idempotencyKey").String(e.idempotencyKey);
  w.Key("kind").String(e.kind);
  if (!e.orderId.empty()) w.Key("orderId").String(e.orderId);
  if (!e.afterIntent.empty()) w.Key("afterIntent").String(e.afterIntent);
  if (!e.offlinePrinted.empty()) {
    w.Key("offlinePrinted").BeginArray();
    for (const auto& p : e.offlinePrinted) w.String(p);
    w.EndArray();
  }
  if (!e.deviceClock.empty()) w.Key("deviceClock").String(e.deviceClock);
  if (!e.serverClockSeen.empty()) w.Key("serverClockSeen").String(e.serverClockSeen);
  w.Key("staffUserId").String(e.staffUserId);
  w.Key("payload");
  if (e.payload.empty()) {
    w.Null();
  } else {
    w.Raw(e.payload);
  }
  w.EndObject();
}

// Readers.

// The top-level object of an answer.
base::Result<boost::json::value> parseAnswer(std::string_view body) {
  auto value = base::ParseJson(body);
  if (!value.Ok()) return value.Err();
  auto object = wire::asObject(*value, "");
  if (!object.Ok()) return object.Err();
  return value;
}

base::Status readBridge(const Members& m, std::string_view key, Bridge& out) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* o, m.Object(key));
  if (o == nullptr) return {};
  const Members b(*o, m.Path(key));
  QUARNEL_RETURN_IF_ERROR(b.Text("id", out.id));
  QUARNEL_RETURN_IF_ERROR(b.Text("name", out.name));
  QUARNEL_RETURN_IF_ERROR(b.Text("storeId", out.storeId));
  return b.Text("role", out.role);
}

// Each element of a list member that is an object; a null element stays a zero value.
template <typename T, typename ReadFn>
base::Status readObjects(const Members& m, std::string_view key, std::vector<T>& out,
                         ReadFn read) {
  const boost::json::value* v = m.Get(key);
  if (v == nullptr) return {};
  if (!v->is_array()) return base::Error(m.Path(key) + " is not a list");
  std::vector<T> items;
  for (const auto& item : v->get_array()) {
    T value;
    if (!item.is_null()) {
      const std::string where = m.Path(key) + "[" + std::to_string(items.size()) + "]";
      QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* o, wire::asObject(item, where));
      QUARNEL_RETURN_IF_ERROR(read(Members(*o, where), value));
    }
    items.push_back(std::move(value));
  }
  out = std::move(items);
  return {};
}

std::string raw(const std::vector<base::RawMember>& members, std::string_view key) {
  const std::string_view* v = base::FindMember(members, key);
  return v == nullptr ? std::string() : std::string(*v);
}

}  // namespace

std::string PairRequestJSON(const PairRequest& m) {
  JsonWriter w;
  w.BeginObject();
  w.Key("code").String(m.code);
  w.Key("publicKey").String(m.publicKey);
  w.Key("version").String(m.version);
  w.Key("platform").String(m.platform);
  w.EndObject();
  return w.Take();
}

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
  if (m.peers) {
    w.Key("peers").BeginArray();
    for (const auto& p : *m.peers) {
      w.BeginObject();
      w.Key("id").String(p.id);
      w.Key("reachable").Bool(p.reachable);
      if (!p.lastHeardAt.empty()) w.Key("lastHeardAt").String(p.lastHeardAt);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::string AckRequestJSON(const AckRequest& m) {
  JsonWriter w;
  w.BeginObject().Key("seq").Int(m.seq).EndObject();
  return w.Take();
}

std::string NackRequestJSON(const NackRequest& m) {
  JsonWriter w;
  w.BeginObject();
  w.Key("error").String(m.error);
  w.Key("retryable").Bool(m.retryable);
  w.Key("uncertain").Bool(m.uncertain);
  w.EndObject();
  return w.Take();
}

std::string ChallengeRequestJSON(const ChallengeRequest& m) {
  JsonWriter w;
  w.BeginObject();
  w.Key("value").String(m.value);
  if (!m.label.empty()) w.Key("label").String(m.label);
  w.EndObject();
  return w.Take();
}

std::string IntentsRequestJSON(const std::vector<IntentEnvelope>& intents) {
  JsonWriter w;
  w.BeginObject().Key("intents").BeginArray();
  for (const auto& e : intents) writeEnvelope(w, e);
  w.EndArray().EndObject();
  return w.Take();
}

base::Status decodeInto(std::string_view body, Paired& out) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, parseAnswer(body));
  const Members m(v.get_object(), "");
  QUARNEL_RETURN_IF_ERROR(readBridge(m, "bridge", out.bridge));
  return m.Text("deviceToken", out.deviceToken);
}

base::Status decodeInto(std::string_view body, SessionAnswer& out) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, parseAnswer(body));
  const Members m(v.get_object(), "");
  QUARNEL_RETURN_IF_ERROR(m.Text("accessToken", out.accessToken));
  QUARNEL_RETURN_IF_ERROR(m.Whole("expiresIn", out.expiresIn));
  return readBridge(m, "bridge", out.bridge);
}

base::Status decodeInto(std::string_view body, Synced& out) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, parseAnswer(body));
  const Members m(v.get_object(), "");
  QUARNEL_RETURN_IF_ERROR(readBridge(m, "bridge", out.bridge));
  if (const auto* printers = m.Get("printers")) {
    if (!printers->is_array()) return base::Error("printers is not a list");
    out.printers.clear();
    for (const auto& element : printers->get_array()) {
      out.printers.push_back(readPrinter(element));
    }
  }
  QUARNEL_RETURN_IF_ERROR(m.Whole("pollSeconds", out.pollSeconds));
  if (const auto* lan = m.Get("lan")) out.lan = readLAN(*lan);
  QUARNEL_ASSIGN_OR_RETURN(const auto members, base::ScanObject(body));
  out.siblings = raw(members, "siblings");
  out.publicName = raw(members, "publicName");
  out.fiscalOffline = raw(members, "fiscalOffline");
  out.fiscalReport = raw(members, "fiscalReport");
  return {};
}

void fiscalMembers(std::string_view body, RawJSON& fiscal_offline, RawJSON& fiscal_report) {
  auto members = base::ScanObject(body);
  if (!members.Ok()) {
    fiscal_offline.clear();
    fiscal_report.clear();
    return;
  }
  fiscal_offline = raw(*members, "fiscalOffline");
  fiscal_report = raw(*members, "fiscalReport");
}

base::Status decodeInto(std::string_view body, HeartbeatAnswer& out) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, parseAnswer(body));
  const Members m(v.get_object(), "");
  QUARNEL_RETURN_IF_ERROR(m.Text("serverTime", out.serverTime));
  QUARNEL_RETURN_IF_ERROR(m.Flag("discover", out.discover));
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* update, m.Object("update"));
  if (update != nullptr) {
    const Members u(*update, "update");
    UpdateOffer offer;
    QUARNEL_RETURN_IF_ERROR(u.Text("manifest", offer.manifest));
    QUARNEL_RETURN_IF_ERROR(u.Text("signature", offer.signature));
    out.update = offer;
  }
  return {};
}

base::Status decodeInto(std::string_view body, JobsAnswer& out) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, parseAnswer(body));
  const Members m(v.get_object(), "");
  QUARNEL_RETURN_IF_ERROR(readObjects(m, "jobs", out.jobs, [](const Members& j, Job& job) -> base::Status {
    QUARNEL_RETURN_IF_ERROR(j.Text("id", job.id));
    QUARNEL_RETURN_IF_ERROR(j.Text("printerId", job.printerId));
    QUARNEL_RETURN_IF_ERROR(j.Whole("seq", job.seq));
    QUARNEL_RETURN_IF_ERROR(j.Text("idempotencyKey", job.idempotencyKey));
    QUARNEL_RETURN_IF_ERROR(j.Text("bytesBase64", job.bytesBase64));
    return j.Whole("attempt", job.attempt);
  }));
  return m.Flag("hasMore", out.hasMore);
}

base::Status decodeInto(std::string_view body, ChangesAnswer& out) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, parseAnswer(body));
  const Members m(v.get_object(), "");
  QUARNEL_RETURN_IF_ERROR(m.Text("cursor", out.cursor));
  return m.Texts("changed", out.changed);
}

base::Status decodeInto(std::string_view body, DocumentsAnswer& out) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, parseAnswer(body));
  const Members m(v.get_object(), "");
  QUARNEL_RETURN_IF_ERROR(m.Text("cursor", out.cursor));
  QUARNEL_RETURN_IF_ERROR(m.Flag("unchanged", out.unchanged));
  QUARNEL_RETURN_IF_ERROR(m.Text("serverClock", out.serverClock));
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* block, m.Object("numberBlock"));
  if (block != nullptr) {
    const Members b(*block, "numberBlock");
    store::NumberBlock nb;
    QUARNEL_RETURN_IF_ERROR(b.Text("blockId", nb.block_id));
    QUARNEL_RETURN_IF_ERROR(b.Text("prefix", nb.prefix));
    QUARNEL_RETURN_IF_ERROR(b.Whole("firstNumber", nb.first_number));
    QUARNEL_RETURN_IF_ERROR(b.Whole("lastNumber", nb.last_number));
    QUARNEL_RETURN_IF_ERROR(b.Whole("nextNumber", nb.next_number));
    out.numberBlock = nb;
  }
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::object* documents, m.Object("documents"));
  if (documents != nullptr) {
    // The documents are carried as the exact bytes they came as.
    QUARNEL_ASSIGN_OR_RETURN(const auto top, base::ScanObject(body));
    const std::string_view* span = base::FindMember(top, "documents");
    QUARNEL_ASSIGN_OR_RETURN(const auto kinds, base::ScanObject(*span));
    for (const auto& kind : kinds) out.documents[kind.key] = std::string(kind.value);
  }
  return {};
}

base::Status decodeInto(std::string_view body, IntentsAnswer& out) {
  QUARNEL_ASSIGN_OR_RETURN(const boost::json::value v, parseAnswer(body));
  const Members m(v.get_object(), "");
  QUARNEL_RETURN_IF_ERROR(m.Text("serverClock", out.serverClock));
  return readObjects(m, "results", out.results, [](const Members& r, IntentResult& result) -> base::Status {
    QUARNEL_RETURN_IF_ERROR(r.Text("idempotencyKey", result.idempotencyKey));
    QUARNEL_RETURN_IF_ERROR(r.Text("outcome", result.outcome));
    QUARNEL_RETURN_IF_ERROR(r.Text("reason", result.reason));
    QUARNEL_RETURN_IF_ERROR(r.Text("orderId", result.orderId));
    QUARNEL_RETURN_IF_ERROR(r.Text("orderNumber", result.orderNumber));
    QUARNEL_RETURN_IF_ERROR(r.Text("originalOutcome", result.originalOutcome));
    return r.Text("error", result.error);
  });
}

}  // namespace quarnel::uplink
