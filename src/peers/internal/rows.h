// The peer protocol's bodies: the intent and number rows as this bridge writes them from its
// store and as it reads a sibling's rows back into copies, with the checks a reader applies,
// and the two feeds' answers. Pure functions; any thread.
//
// Payloads travel as raw JSON: written byte for byte with "&", "<" and ">" escaped as every
// answer of the peer port has them, and read back with exactly those escapes undone, so that
// a copy keeps the bytes of the sibling's original (a receipt's QR address holds "&").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "store/intents.h"
#include "store/numbers.h"

namespace quarnel::peers {

// One intent row: {"idempotencyKey", "kind", "orderId", "afterIntent", "payload",
// "deviceClock", "recordedAt", "state", "outcome"?, "orderNumber"?, "reason"?, "origin",
// "staffUserId", "offlinePrinted"?, "serverClockSeen"?, "recordedOrderId"}.
void rowOf(base::JsonWriter& w, const store::Intent& in);

// One row of a sibling's feed read back as a copy, and whether this bridge may keep it.
template <typename Copy>
struct RowIn {
  Copy copy;
  bool usable = false;
  bool quiet = false;  // an unusable row that is dropped without a word, as a kept one would be
};
// One row of a sibling's intents page (its raw JSON text) as a copy; a row whose members do
// not read as their forms is unusable.
RowIn<store::Intent> rowIn(std::string_view raw);

// Whether a sibling's number row may be kept.
bool numberIn(const store::NumberCopy& number);
// One row of a sibling's numbers page (its raw JSON text) as a copy; unusable when its members
// do not read as text or null, or `numberIn` refuses it. A row that reads but `numberIn`
// refuses is quiet: the feed's rule drops it without a word; only a row that cannot be read
// is told of.
RowIn<store::NumberCopy> numberRowIn(std::string_view raw);

// {"rev", "more", "intents": [rows]} and {"rev", "more", "numbers": [rows]}, compact, with
// "&", "<" and ">" escaped.
std::string intentsAnswerOf(const store::IntentsPage& page);
std::string numbersAnswerOf(const store::NumbersPage& page);

// A sibling's page of the feed whose rows stand under `feed` ("intents" or "numbers"): the
// cursor, whether more follow, and each row's raw JSON (spans into the body, which must outlive
// them). Only the page's shape must read as JSON, so that one row a sibling wrote badly spoils
// only itself; a page whose shape is broken is an error.
struct FeedAnswer {
  std::int64_t rev = 0;
  bool more = false;
  std::vector<std::string_view> rows;
};
base::Result<FeedAnswer> readFeedAnswer(std::string_view body, std::string_view feed);

// {"key", "printerId", "bytesBase64"}: a page's ticket handed to its printer's bridge, under
// the page's own key, its bytes in standard Base64 with fill.
std::string printRequestBody(std::string_view key, std::string_view printer_id,
                             const base::Bytes& bytes);
// The "state" a sibling answers for a ticket it took; empty when it gives none as text. An
// error when the answer is not an object.
base::Result<std::string> readPrintAnswer(std::string_view body);
// The "payload" of a sibling's receipt answer as the bytes the receipt was kept as (the
// escapes of "&", "<" and ">" undone); empty when it is absent or null. An error when the
// answer is not an object.
base::Result<base::Bytes> readReceiptAnswer(std::string_view body);

}  // namespace quarnel::peers
