#include "lan/internal/tickets.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/base64.h"
#include "lan/internal/answer.h"
#include "lan/internal/body.h"
#include "lan/internal/intent_in.h"
#include "lan/internal/offline_gate.h"
#include "lan/internal/table.h"

namespace quarnel::lan {

namespace {

constexpr std::size_t kTicketBody = 98304;
constexpr std::size_t kMaxTicket = 65536;
constexpr std::string_view kStatePath = "/lan/v1/print/";

// What a page is told of a ticket: its state and the detail.
struct Told {
  std::string state;
  std::string detail;
};

Told told(const store::Entry& e) {
  switch (e.state) {
    case store::State::kForwarding:
    case store::State::kUnanswered:
      return {"spooled", e.detail};
    case store::State::kForwarded:
      // The detail keeps the state the sibling gave when it took the ticket.
      return {e.detail.empty() ? "spooled" : e.detail,
              "handed to the printer's own bridge, " + e.forwarded_to};
    default:
      return {std::string(store::StateText(e.state)), e.detail};
  }
}

// The decoded path of a request target; none when it does not read.
std::optional<std::string> decodedPath(const std::string& target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  return std::string(url->path());
}

}  // namespace

void Tickets::Route(Table& table) const {
  table.Route(
      "/lan/v1/print", "POST",
      table.WithGrant({.write = true, .offline = &gate_, .staff_because = ""},
                      [this](http::Request& req, const GrantClaims&) { return servePrint(req); }));
  table.RouteBelow(
      std::string(kStatePath),
      Table::Only("GET", table.WithGrant({.write = false, .offline = &gate_, .staff_because = ""},
                                         [this](http::Request& req, const GrantClaims&) {
                                           return servePrintState(req);
                                         })));
}

http::Response Tickets::servePrint(http::Request& req) const {
  std::string key;
  std::string printer_id;
  std::string base64;
  if (std::optional<http::Response> refusal =
          readJSONUpTo(req, kTicketBody, [&](const boost::json::value& v) {
            if (!v.is_object()) return false;
            const boost::json::object& o = v.as_object();
            return takeText(o, "key", key) && takeText(o, "printerId", printer_id) &&
                   takeText(o, "bytesBase64", base64);
          })) {
    return std::move(*refusal);
  }
  if (!GoodPageKey(key)) {
    return problem(422, "invalid_key",
                   "key must be the page's own key for this job, at most 200 characters");
  }
  const std::vector<std::string> printers = options_.printable();
  if (printer_id.empty() ||
      std::find(printers.begin(), printers.end(), printer_id) == printers.end()) {
    return problem(422, "unknown_printer",
                   "printerId must be one of this bridge's printers or of its sibling bridges'");
  }
  base::Result<base::Bytes> bytes = base::Base64Decode(base64, base::Base64::kStd);
  if (!bytes.Ok() || bytes->empty()) {
    return problem(422, "invalid_bytes", "bytesBase64 must be the ticket's bytes in base64");
  }
  if (bytes->size() > kMaxTicket) {
    return problem(413, "payload_too_large", "a ticket is at most 64 KB");
  }
  base::Result<store::Entry> entry =
      gate_.Store().AcceptLocal(req.Context(), key, printer_id, *bytes);
  if (!entry.Ok()) {
    const base::Error& err = entry.Err();
    if (base::Is(err, store::ErrKeyOtherPrinter)) {
      return problem(409, "key_used", "this key was used for a ticket on another printer");
    }
    if (base::Is(err, store::ErrTooManyTickets)) {
      return problem(507, "storage_full", store::ErrTooManyTickets.Text());
    }
    if (base::Is(err, store::ErrPrinterTicketsFull)) {
      http::Response res = problem(429, "printer_backlog", store::ErrPrinterTicketsFull.Text());
      res.headers.Set("Retry-After", "30");
      return res;
    }
    return storeFailed(options_.log, "could not take a ticket into the spool", err);
  }
  if (entry->state == store::State::kSpooled && options_.wake) options_.wake(printer_id);
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("state").String(told(*entry).state).EndObject();
  });
}

http::Response Tickets::servePrintState(const http::Request& req) const {
  const std::optional<std::string> path = decodedPath(req.Target());
  const std::string key =
      path && path->starts_with(kStatePath) ? path->substr(kStatePath.size()) : "";
  if (!GoodPageKey(key) || key.find('/') != std::string::npos) {
    return problem(422, "invalid_key", "the path ends with the page's key for the job");
  }
  base::Result<std::optional<store::Entry>> entry = gate_.Store().LocalEntry(req.Context(), key);
  if (!entry.Ok()) return storeFailed(options_.log, "could not read a ticket", entry.Err());
  if (!*entry) return problem(404, "unknown_job", "this bridge holds no ticket under that key");
  const Told t = told(**entry);
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("state").String(t.state).Key("detail").String(t.detail).EndObject();
  });
}

}  // namespace quarnel::lan
