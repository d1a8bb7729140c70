// Reading a ticket request and taking the ticket into the print spool, with the checks and refusals
// shared by pages and siblings.
#include "lan/ticket_acceptance.h"

#include <algorithm>

#include "base/base64.h"
#include "lan/internal/answer.h"
#include "lan/internal/body.h"
#include "lan/page_key.h"

namespace quarnel::lan {

namespace {

// Sets the refusal alone, which keeps the rule that exactly one member of `TicketTaken` is set.
TicketTaken refused(http::Response answer) {
  return {std::nullopt, std::move(answer), std::nullopt};
}

// With the key looked up first, the refusal says that no ticket is held under it for that
// printer: a sibling that handed the ticket over before without an answer may then print it
// elsewhere. A reader of an earlier build ignores the member.
http::Response refusal(const TicketDesk& desk, int status, std::string_view code,
                       std::string_view message) {
  if (!desk.held) return problem(status, code, message);
  return reply(status, [&](base::JsonWriter& w) {
    w.BeginObject().Key("error").String(code).Key("message").String(message);
    w.Key("held").Bool(false).EndObject();
  });
}

TicketTaken refused(const TicketDesk& desk, int status, std::string_view code,
                    std::string_view message) {
  return refused(refusal(desk, status, code, message));
}

}  // namespace

std::optional<TicketRequest> ReadTicketRequest(const boost::json::value& body) {
  if (!body.is_object()) return std::nullopt;
  const boost::json::object& o = body.as_object();
  TicketRequest ticket;
  // An absent member passes here as empty and is refused later: {"key":"t-1"} reads well, then
  // fails in `AcceptTicket` as an unknown printer.
  if (!takeText(o, "key", ticket.key) || !takeText(o, "printerId", ticket.printer_id) ||
      !takeText(o, "bytesBase64", ticket.bytes_base64)) {
    return std::nullopt;
  }
  return ticket;
}

TicketTaken AcceptTicket(const TicketRequest& ticket, const TicketDesk& desk) {
  // Worked out before the lookup, since it decides whether a failed ticket is taken again or
  // answered as it stands.
  const bool listed = std::find(desk.printers.begin(), desk.printers.end(), ticket.printer_id) !=
                      desk.printers.end();
  if (desk.held) {
    base::Result<std::optional<store::Entry>> held = desk.held(ticket.key);
    // After a failed lookup nobody knows whether the key is held, so this must not become a
    // refusal, which would say "held": false.
    if (!held.Ok()) return {std::nullopt, std::nullopt, held.Err()};
    // The request's bytes are not compared with the held ones. A "failed" ticket of a listed
    // printer falls through to be taken again; of an unlisted one it is answered as "failed". A
    // key held for another printer goes on to the checks and to `accept`.
    if (*held && (*held)->printer_id == ticket.printer_id &&
        ((*held)->state != store::State::kFailed || !listed)) {
      // A repeat wakes the printer again only while the ticket still waits.
      if ((*held)->state == store::State::kSpooled && listed && desk.wake) {
        desk.wake(ticket.printer_id);
      }
      return {std::move(**held), std::nullopt, std::nullopt};
    }
  }
  if (!GoodPageKey(ticket.key)) {
    return refused(desk, 422, "invalid_key",
                   "key must be the page's own key for this job, at most 200 characters");
  }
  if (ticket.printer_id.empty() || !listed) {
    return refused(desk, 422, "unknown_printer", desk.unknown_printer);
  }
  // The size limit counts decoded bytes: 65536 of them take 87384 Base64 characters, which leaves
  // room for the rest of the JSON in a body of 98304.
  base::Result<base::Bytes> bytes = base::Base64Decode(ticket.bytes_base64, base::Base64::kStd);
  if (!bytes.Ok() || bytes->empty()) {
    return refused(desk, 422, "invalid_bytes", "bytesBase64 must be the ticket's bytes in base64");
  }
  if (bytes->size() > kMostTicket) {
    return refused(desk, 413, "payload_too_large", "a ticket is at most 64 KB");
  }
  // Without `held`, this call is what meets a repeated key, so the entry may come back in a later
  // state than "spooled".
  base::Result<store::Entry> entry = desk.accept(ticket.key, ticket.printer_id, *bytes);
  if (!entry.Ok()) {
    const base::Error& err = entry.Err();
    if (base::Is(err, store::ErrKeyOtherPrinter)) {
      return refused(desk, 409, "key_used", "this key was used for a ticket on another printer");
    }
    if (base::Is(err, store::ErrTooManyTickets)) {
      return refused(desk, 507, "storage_full", store::ErrTooManyTickets.Text());
    }
    if (base::Is(err, store::ErrPrinterTicketsFull)) {
      // Built with `refusal` rather than `refused`, as the header has to be set before the answer
      // is wrapped.
      http::Response res =
          refusal(desk, 429, "printer_backlog", store::ErrPrinterTicketsFull.Text());
      res.headers.Set("Retry-After", "30");
      return refused(std::move(res));
    }
    return {std::nullopt, std::nullopt, err};
  }
  // A repeat that finds its ticket printing or printed has nothing to wake for.
  if (entry->state == store::State::kSpooled && desk.wake) desk.wake(ticket.printer_id);
  return {std::move(*entry), std::nullopt, std::nullopt};
}

}  // namespace quarnel::lan
