// Taking a page's ticket into the print spool, whoever hands it over: a page (POST
// "/lan/v1/print") or a sibling bridge that passes on a page's ticket for one of this bridge's
// printers (POST "/peer/v1/print"). One set of checks, refusals and limits for both, so that a
// ticket a sibling hands on is held to what a page's is. Each side reads the body within the
// limit below with its own reader and answers a failing store in its own words.
//
// Safe from any thread; it keeps nothing. The callbacks are called on the caller's thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "http/server.h"
#include "store/spool.h"

namespace quarnel::lan {

// A ticket's request body is at most 96 KiB; its bytes at most 64 KiB once decoded.
inline constexpr std::size_t kMostTicketBody = 98304;
inline constexpr std::size_t kMostTicket = 65536;

// {"key", "printerId", "bytesBase64"}: the page's own key, the printer, and the ticket's bytes
// in standard Base64 with fill. A member absent or null is empty; others are ignored.
struct TicketRequest {
  std::string key;
  std::string printer_id;
  std::string bytes_base64;
};
// The request a body's JSON holds; none when it is no object or a member is not text.
std::optional<TicketRequest> ReadTicketRequest(const boost::json::value& body);

// Where a ticket may go and what takes it.
struct TicketDesk {
  // The printers a ticket may name, and the message that refuses any other.
  std::vector<std::string> printers;
  std::string_view unknown_printer;
  // Takes the ticket into the spool: the store's `AcceptLocal`.
  std::function<base::Result<store::Entry>(const std::string& key, const std::string& printer_id,
                                           const base::Bytes& bytes)>
      accept;
  // Wakes whatever prints for the printer once the ticket is spooled; absent: nothing is.
  std::function<void(const std::string& printer_id)> wake;
  // When given, the ticket held under a key: the store's `LocalEntry`. A key held for the same
  // printer is then answered before any check (see AcceptTicket).
  std::function<base::Result<std::optional<store::Entry>>(const std::string& key)> held;
};

// What became of a ticket; exactly one is set.
struct TicketTaken {
  // Taken: its entry in the spool (a key held already for the printer gives the entry it has).
  std::optional<store::Entry> entry;
  // Refused, by the checks or by the spool's limits: the answer to give.
  std::optional<http::Response> refusal;
  // The store failed otherwise: the caller logs it and answers 500 in its words.
  std::optional<base::Error> failure;
};

// With `held`, first the key is looked up: a ticket held under it for the same printer is
// answered as it stands, also when the printer is no longer among `printers` (the sibling that
// handed it over cannot tell otherwise whether it was taken), but for a "failed" one of a
// printer still listed, which is taken again below. So any refusal after that lookup means
// that no ticket is held under the key for that printer, and says so: with `held`, every
// refusal below carries "held": false after "error" and "message".
// The checks in their order: the key (`GoodPageKey`: 422 "invalid_key"), the printer (one of
// `printers`: 422 "unknown_printer"), the bytes (Base64, not empty: 422 "invalid_bytes"; at
// most `kMostTicket`: 413 "payload_too_large"); then the spool's refusals (409 "key_used", 507
// "storage_full", 429 "printer_backlog" with "Retry-After" 30). A ticket that is "spooled" once
// taken wakes its printer.
TicketTaken AcceptTicket(const TicketRequest& ticket, const TicketDesk& desk);

}  // namespace quarnel::lan
