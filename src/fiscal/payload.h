// The receipt payload: the JSON of one offline receipt, written once when it is issued and then
// carried unchanged (kept as the receipt and its "receipt.issued" intent, sent to the server,
// copied among siblings, exported at pairing, read again to answer a repeat). Members are
// written in their fixed order, compact, with "<", ">" and "&" as they are and no line end.
//
// Plain data and pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace quarnel::fiscal {

// One receipt line; net and VAT as the bridge computes them.
struct Line {
  std::string title;
  std::int64_t quantity = 0;
  std::int64_t gross = 0;
  std::int64_t vat_rate = 0;
  std::string kind;
  std::int64_t net = 0;
  std::int64_t vat = 0;

  bool operator==(const Line&) const = default;
};

struct Totals {
  std::int64_t net = 0;
  std::int64_t vat = 0;
  std::int64_t gross = 0;

  bool operator==(const Totals&) const = default;
};

struct Payment {
  std::string method;
  std::int64_t amount = 0;

  bool operator==(const Payment&) const = default;
};

struct Payload {
  std::string series;
  std::int64_t number = 0;
  std::string issue_date;  // Europe/Athens, "2026-12-31"
  std::string issue_time;  // Europe/Athens, "01:30:00"
  std::vector<Line> lines;
  Totals totals;
  std::vector<Payment> payments;
  std::string qr_url;
  std::string block_id;
  std::string scope;
  std::string vat;  // the issuer's tax number
  std::int64_t branch = 0;
  std::string invoice_type;
  std::string order_id;   // left out when empty
  std::string order_key;  // left out when empty
  std::string key;

  bool operator==(const Payload&) const = default;
};

// The writer of the payload and the answer: compact, "<", ">" and "&" not escaped.
inline constexpr base::JsonOptions kReceiptJson{.escape_html = false, .indent = false};

base::Bytes EncodePayload(const Payload& p);
// A payload read back; an error when the bytes are not one.
base::Result<Payload> DecodePayload(std::string_view json);

// The answer for the page: series, number, issue date and time, totals and the QR address.
base::Bytes EncodeAnswer(const Payload& p);

}  // namespace quarnel::fiscal
