// Reading intent rows, their stored forms, comparing payloads and cutting feed pages.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "store/internal/offline.h"

namespace quarnel::store {

using base::Error;
using base::Result;

namespace {

// Turns rows of the intent table into Intent values and supplies calculations that recording,
// retries and the feed share. scanIntents steps a statement and passes each row to scanIntent,
// which has readPrinted decode the one column kept as JSON. retryWaitMs gives the wait between
// attempts and retryDue turns the same waits into an SQL condition, while pageOf cuts rows already
// read into a page.
Result<std::vector<std::string>> readPrinted(const std::string& key, std::string_view text) {
  std::vector<std::string> printers;
  if (text.empty()) return printers;
  Result<boost::json::value> parsed = base::ParseJson(text);
  const boost::json::array* list = parsed.Ok() ? parsed->if_array() : nullptr;
  if (list == nullptr) {
    return Error(fmt::format("intent {}: the printers that printed it offline cannot be read",
                             base::Quote(key)));
  }
  for (const boost::json::value& item : *list) {
    const boost::json::string* id = item.if_string();
    if (id == nullptr) {
      return Error(
          fmt::format("intent {}: the printers that printed it offline are not a list of texts",
                      base::Quote(key)));
    }
    printers.emplace_back(id->data(), id->size());
  }
  return printers;
}

}  // namespace

// Reads columns by position, so a query must select them in this order and put further columns,
// such as seq or rev, after them. The key is read first because readPrinted names it in its
// errors.
Result<Intent> scanIntent(const Statement& stmt) {
  Intent intent;
  intent.key = stmt.Text(0);
  intent.bridge_id = stmt.Text(1);
  intent.staff_user_id = stmt.Text(2);
  intent.server_clock = stmt.Text(3);
  intent.kind = stmt.Text(4);
  intent.order_id = stmt.Text(5);
  intent.after_intent = stmt.Text(6);
  QUARNEL_ASSIGN_OR_RETURN(intent.offline_printed, readPrinted(intent.key, stmt.Text(7)));
  intent.payload = stmt.Blob(8);
  intent.device_clock = stmt.Text(9);
  intent.recorded_at = base::FromUnixMillis(stmt.Int(10));
  intent.state = stmt.Text(11);
  intent.outcome = stmt.Text(12);
  intent.reason = stmt.Text(13);
  intent.result_order_id = stmt.Text(14);
  intent.order_number = stmt.Text(15);
  intent.origin = stmt.Text(16);
  return intent;
}

Result<std::vector<Intent>> scanIntents(Statement& stmt) {
  std::vector<Intent> intents;
  for (;;) {
    QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return intents;
    QUARNEL_ASSIGN_OR_RETURN(Intent intent, scanIntent(stmt));
    intents.push_back(std::move(intent));
  }
}

// An empty list is stored as empty text rather than as an empty array, and readPrinted turns it
// back.
std::string printedText(const std::vector<std::string>& printers) {
  if (printers.empty()) return std::string();
  base::JsonWriter out;
  out.BeginArray();
  for (const std::string& id : printers) out.String(id);
  out.EndArray();
  return out.Take();
}

bool sameJSON(std::string_view a, std::string_view b) {
  Result<std::string> compact_a = base::CompactJson(a);
  Result<std::string> compact_b = base::CompactJson(b);
  // Text that does not parse is compared byte for byte, so an exact repeat still matches.
  if (!compact_a.Ok() || !compact_b.Ok()) return a == b;
  return *compact_a == *compact_b;
}

// Size of the payload once escaped: {"a":"<b>"} has 11 bytes and weighs 21.
std::int64_t weight(const Bytes& payload) {
  std::int64_t total = static_cast<std::int64_t>(payload.size());
  for (std::uint8_t c : payload) {
    // "\u0026" in place of "&": five bytes more.
    if (c == '&' || c == '<' || c == '>') total += 5;
  }
  return total;
}

Result<std::int64_t> unsentOwnIntents(Tx& tx, std::int64_t more) {
  std::int64_t span = 0;
  {
    QUARNEL_ASSIGN_OR_RETURN(Statement stmt, tx.Query(kUnsentOwnSpan));
    QUARNEL_RETURN_IF_ERROR(stmt.Step().AsStatus());
    // seq counts from 1: 0 is an end that is not there.
    const std::int64_t waiting = stmt.Int(1);
    const std::int64_t sending = stmt.Int(2);
    // With one end missing, max picks the other; with both missing the span stays 0.
    const std::int64_t earliest =
        waiting == 0 || sending == 0 ? std::max(waiting, sending) : std::min(waiting, sending);
    if (earliest > 0) span = stmt.Int(0) - earliest + 1;
  }
  // The span is a quick estimate: with the last seq 120 and the earliest unsent 98 it is 23,
  // whatever lies between. The rows are counted only when the estimate plus the new ones would
  // pass the limit.
  if (span + more <= kMaxIntents) return span;
  return countOf(tx, kUnsentOwnIntents);
}

std::int64_t retryWaitMs(std::int64_t retries) {
  std::int64_t wait = kFirstRetryMs;
  // Doubling stops at the cap, so a large count of retries cannot overflow the wait.
  for (std::int64_t i = 0; i < retries && wait < kLongestRetryMs; ++i) wait *= 2;
  return std::min(wait, kLongestRetryMs);
}

// A row is held back while its retry time lies between 1 ms and one wait ahead. With retry_at 1500
// set by a wait of 500, it is held at 1400 and free at 1500. At 700, as after a clock set back,
// the gap of 800 exceeds the wait and the row is free too.
std::string retryDue(std::string_view due) {
  // The wait a row's retry time was set with, as SQL over its count of deferrals (the last one
  // included): written out from retryWaitMs, so that the two cannot drift apart.
  static const std::string last_wait = [] {
    std::string sql = "CASE";
    for (std::int64_t deferrals = 1; retryWaitMs(deferrals - 1) < kLongestRetryMs; ++deferrals) {
      sql += fmt::format(" WHEN retries <= {} THEN {}", deferrals, retryWaitMs(deferrals - 1));
    }
    return sql + fmt::format(" ELSE {} END", kLongestRetryMs);
  }();
  return fmt::format("(retry_at - {} NOT BETWEEN 1 AND {})", due, last_wait);
}

Result<std::string> serverClockIn(Tx& tx) {
  QUARNEL_ASSIGN_OR_RETURN(
      Statement stmt, tx.Query("SELECT value FROM setting WHERE name = ?", kServerClockSetting));
  QUARNEL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  return row ? stmt.Text(0) : std::string();
}

IntentsPage pageOf(FeedRows rows, std::int64_t n, std::int64_t current) {
  n = std::max<std::int64_t>(n, 1);
  IntentsPage page;
  std::int64_t total = 0;
  std::size_t cut = rows.intents.size();
  for (std::size_t i = 0; i < rows.intents.size(); ++i) {
    if (static_cast<std::int64_t>(i) == n) {
      cut = i;
      break;
    }
    total += weight(rows.intents[i].payload);
    // The first row goes in whatever its size; otherwise one payload over the limit would stop the
    // feed.
    if (i > 0 && total > kPageBytes) {
      cut = i;
      break;
    }
  }
  if (cut < rows.intents.size()) {
    rows.intents.resize(cut);
    // cut is at least 1 here, as n is at least 1 and the size check spares the first row. With n 2
    // and revisions 4, 7, 9 the next page starts after 7.
    page.next = rows.revs[cut - 1];
    page.more = true;
  } else {
    page.next = current;
  }
  page.intents = std::move(rows.intents);
  return page;
}

}  // namespace quarnel::store
