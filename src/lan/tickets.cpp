// The pages' ticket calls: handing a ticket to the print spool for a printer of this bridge or a
// sibling, and following it by its key.
#include "lan/internal/tickets.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "lan/internal/answer.h"
#include "lan/internal/body.h"
#include "lan/internal/offline_gate.h"
#include "lan/internal/table.h"
#include "lan/page_key.h"
#include "lan/ticket_acceptance.h"

namespace quarnel::lan {

namespace {

constexpr std::string_view kStatePath = "/lan/v1/print/";
constexpr std::string_view kKeyWithSlash =
    "key must not hold a slash: the ticket is followed at /lan/v1/print/ and its key, which a "
    "slash would split";

// What a page is told of a ticket: its state and the detail.
struct Told {
  std::string state;
  std::string detail;
};

Told told(const store::Entry& e) {
  switch (e.state) {
    case store::State::kForwarding:  // handed to a sibling that has not answered, too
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
  std::optional<TicketRequest> ticket;
  if (std::optional<http::Response> refusal =
          readJSONUpTo(req, kMostTicketBody, [&](const boost::json::value& v) {
            ticket = ReadTicketRequest(v);
            return ticket.has_value();
          })) {
    return std::move(*refusal);
  }
  // A ticket is followed under its key as the path's last segment, which a "/" would split.
  if (ticket->key.find('/') != std::string::npos) {
    return problem(422, "invalid_key", kKeyWithSlash);
  }
  TicketTaken taken = AcceptTicket(
      *ticket,
      {.printers = options_.printable(),
       .unknown_printer =
           "printerId must be one of this bridge's printers or of its sibling bridges'",
       .accept =
           [&](const std::string& key, const std::string& printer_id, const base::Bytes& bytes) {
             return gate_.Store().AcceptLocal(req.Context(), key, printer_id, bytes);
           },
       .wake = options_.wake,
       .held = nullptr});
  if (taken.refusal) return std::move(*taken.refusal);
  if (taken.failure) {
    return gate_.Failed(req, "could not take a ticket into the spool", *taken.failure);
  }
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("state").String(told(*taken.entry).state).EndObject();
  });
}

http::Response Tickets::servePrintState(const http::Request& req) const {
  const std::optional<std::string> path = decodedPath(req.Target());
  const std::string key =
      path && path->starts_with(kStatePath) ? path->substr(kStatePath.size()) : "";
  if (!GoodPageKey(key) || key.find('/') != std::string::npos) {
    return problem(422, "invalid_key",
                   "the path ends with the page's key for the job, which holds no slash");
  }
  base::Result<std::optional<store::Entry>> entry = gate_.Store().LocalEntry(req.Context(), key);
  if (!entry.Ok()) return gate_.Failed(req, "could not read a ticket", entry.Err());
  if (!*entry) return problem(404, "unknown_job", "this bridge holds no ticket under that key");
  const Told t = told(**entry);
  return reply(200, [&](base::JsonWriter& w) {
    w.BeginObject().Key("state").String(t.state).Key("detail").String(t.detail).EndObject();
  });
}

}  // namespace quarnel::lan
