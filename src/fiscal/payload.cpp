// Writing a receipt's payload in its fixed member order, reading one back, and the answer a page
// gets for its receipt.
#include "fiscal/payload.h"

#include <boost/json.hpp>

#include "base/json_read.h"

namespace quarnel::fiscal {

namespace {

// Shared by the payload and the answer, so that totals read the same in both. The caller has
// already written the key; this writes only the object after it.
void writeTotals(base::JsonWriter& w, const Totals& t) {
  w.BeginObject();
  w.Key("net").Int(t.net);
  w.Key("vat").Int(t.vat);
  w.Key("gross").Int(t.gross);
  w.EndObject();
}

// Copied as bytes of one type to the other, so that it is one block copy.
base::Bytes bytesOf(const std::string& text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  return base::Bytes(data, data + text.size());
}

// Reads members of a decoded payload, keeping the first member that is not as expected.
class Reader {
 public:
  // Keeps a reference, so the parsed value must outlive the Reader.
  explicit Reader(const boost::json::object& o) : o_(o) {}

  // Optional forgives only an absent member: an orderId that is there but is a number or null
  // still fails. After a failure the empty string is returned and reading goes on.
  std::string Text(std::string_view key, bool optional = false) {
    const boost::json::value* v = o_.if_contains(key);
    if (v == nullptr && optional) return {};
    if (v == nullptr || !v->is_string()) {
      fail(key);
      return {};
    }
    return std::string(v->get_string());
  }
  std::int64_t Whole(std::string_view key) { return whole(o_.if_contains(key), key); }
  // Null means the failure is already recorded; Each takes that null and does nothing, so the two
  // calls can be nested.
  const boost::json::array* List(std::string_view key) {
    const boost::json::value* v = o_.if_contains(key);
    if (v == nullptr || !v->is_array()) {
      fail(key);
      return nullptr;
    }
    return &v->get_array();
  }
  const boost::json::object* Object(std::string_view key) {
    const boost::json::value* v = o_.if_contains(key);
    if (v == nullptr || !v->is_object()) {
      fail(key);
      return nullptr;
    }
    return &v->get_object();
  }
  // The reader of a nested object, whose failures become this one's.
  template <typename Fn>
  void Each(const boost::json::array* list, std::string_view key, Fn&& fn) {
    if (list == nullptr) return;
    for (const boost::json::value& item : *list) {
      if (!item.is_object()) {
        fail(key);
        return;
      }
      // Each item gets a Reader of its own, and its problem is taken over with the list's name in
      // front: a line without a whole net gives "lines.net", with no index. Later items are still
      // read, but the first problem stays.
      Reader inner(item.get_object());
      fn(inner);
      if (!inner.problem_.empty() && problem_.empty())
        problem_ = std::string(key) + "." + inner.problem_;
    }
  }
  const std::string& Problem() const { return problem_; }

 private:
  std::int64_t whole(const boost::json::value* v, std::string_view key) {
    // An integer may be held signed or unsigned; an unsigned one passes only up to INT64_MAX, so
    // the cast keeps its value. A number held as a double fails.
    if (v != nullptr && v->is_int64()) return v->get_int64();
    if (v != nullptr && v->is_uint64() && v->get_uint64() <= INT64_MAX) {
      return static_cast<std::int64_t>(v->get_uint64());
    }
    fail(key);
    return 0;
  }
  void fail(std::string_view key) {
    if (problem_.empty()) problem_ = std::string(key);
  }

  const boost::json::object& o_;
  std::string problem_;
};

}  // namespace

base::Bytes EncodePayload(const Payload& p) {
  base::JsonOptions options = kReceiptJson;
  // About a receipt's length: its fixed members and address, and so much per line and payment.
  options.reserve = 512 + p.qr_url.size() + 160 * p.lines.size() + 48 * p.payments.size();
  base::JsonWriter w(options);
  w.BeginObject();
  w.Key("series").String(p.series);
  w.Key("number").Int(p.number);
  w.Key("issueDate").String(p.issue_date);
  w.Key("issueTime").String(p.issue_time);
  w.Key("lines").BeginArray();
  for (const Line& line : p.lines) {
    w.BeginObject();
    w.Key("title").String(line.title);
    w.Key("quantity").Int(line.quantity);
    w.Key("gross").Int(line.gross);
    w.Key("vatRate").Int(line.vat_rate);
    w.Key("kind").String(line.kind);
    w.Key("net").Int(line.net);
    w.Key("vat").Int(line.vat);
    w.EndObject();
  }
  w.EndArray();
  w.Key("totals");
  writeTotals(w, p.totals);
  w.Key("payments").BeginArray();
  for (const Payment& payment : p.payments) {
    w.BeginObject();
    w.Key("method").String(payment.method);
    w.Key("amount").Int(payment.amount);
    w.EndObject();
  }
  w.EndArray();
  w.Key("qrUrl").String(p.qr_url);
  w.Key("blockId").String(p.block_id);
  w.Key("scope").String(p.scope);
  w.Key("vat").String(p.vat);
  w.Key("branch").Int(p.branch);
  w.Key("invoiceType").String(p.invoice_type);
  // DecodePayload reads this member and the next as optional and gives back empty strings, so
  // leaving them out loses nothing.
  if (!p.order_id.empty()) w.Key("orderId").String(p.order_id);
  if (!p.order_key.empty()) w.Key("orderKey").String(p.order_key);
  w.Key("key").String(p.key);
  w.EndObject();
  return bytesOf(w.Take());
}

// Reads on past a bad member, which is left empty or 0, and looks at r's problem once at the end,
// so a half-read payload is never returned. Only the form is checked, not whether the amounts add
// up, and members not asked for are passed over.
base::Result<Payload> DecodePayload(std::string_view json) {
  QUARNEL_ASSIGN_OR_RETURN(boost::json::value v, base::ParseJson(json));
  if (!v.is_object()) return base::Error("a receipt is a JSON object");
  Reader r(v.get_object());
  Payload p;
  p.series = r.Text("series");
  p.number = r.Whole("number");
  p.issue_date = r.Text("issueDate");
  p.issue_time = r.Text("issueTime");
  r.Each(r.List("lines"), "lines", [&](Reader& l) {
    // Braces evaluate their values left to right, so the first bad member in this order is the one
    // named. The order must also match the fields of Line.
    p.lines.push_back(Line{l.Text("title"), l.Whole("quantity"), l.Whole("gross"),
                           l.Whole("vatRate"), l.Text("kind"), l.Whole("net"), l.Whole("vat")});
  });
  // Totals is one object, not a list, so it has its own Reader and its own check, with "totals."
  // put before the member. If totals itself is missing, r notes it and the check at the end
  // reports it.
  if (const boost::json::object* totals = r.Object("totals")) {
    Reader t(*totals);
    p.totals = Totals{t.Whole("net"), t.Whole("vat"), t.Whole("gross")};
    if (!t.Problem().empty())
      return base::Error("the receipt's totals." + t.Problem() + " is not as written");
  }
  r.Each(r.List("payments"), "payments", [&](Reader& m) {
    p.payments.push_back(Payment{m.Text("method"), m.Whole("amount")});
  });
  p.qr_url = r.Text("qrUrl");
  p.block_id = r.Text("blockId");
  p.scope = r.Text("scope");
  p.vat = r.Text("vat");
  p.branch = r.Whole("branch");
  p.invoice_type = r.Text("invoiceType");
  p.order_id = r.Text("orderId", true);
  p.order_key = r.Text("orderKey", true);
  p.key = r.Text("key");
  if (!r.Problem().empty())
    return base::Error("the receipt's " + r.Problem() + " is not as written");
  return p;
}

// The members shared with the payload keep their names and relative order. It is built from p
// alone, so a payload read back can be answered just like a new one.
base::Bytes EncodeAnswer(const Payload& p) {
  base::JsonOptions options = kReceiptJson;
  options.reserve = 192 + p.qr_url.size();
  base::JsonWriter w(options);
  w.BeginObject();
  w.Key("series").String(p.series);
  w.Key("number").Int(p.number);
  w.Key("issueDate").String(p.issue_date);
  w.Key("issueTime").String(p.issue_time);
  w.Key("totals");
  writeTotals(w, p.totals);
  w.Key("qrUrl").String(p.qr_url);
  w.EndObject();
  return bytesOf(w.Take());
}

}  // namespace quarnel::fiscal
