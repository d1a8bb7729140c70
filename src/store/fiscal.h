// Fiscal data: the server's terms for offline receipts with the offline QR secret (table
// fiscal_terms), the blocks of receipt numbers this bridge was given (fiscal_block) and every
// receipt issued here (receipt), each recorded together with an intent of kind
// "receipt.issued" that the server link sends later.
//
// A block is open while the terms name it; it is closed "withdrawn" when the server takes the
// right away (and may come back), or "replaced" by a newer block or a new pairing (and never
// comes back). Its numbering never goes back, whatever next number the server names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace quarnel::store {

// A block of receipt numbers.
struct FiscalBlock {
  std::string block_id;
  std::string scope;
  std::string series;
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t next = 0;  // the next number to issue
  bool closed = false;

  // Numbers left: 0 when closed or next is past last, else last − next + 1.
  std::int64_t Left() const;
};

// What the fiscal keeper hands TakeFiscal.
struct FiscalTerms {
  Bytes terms;   // the terms as JSON
  Bytes secret;  // the offline QR secret, already sealed for this machine
  FiscalBlock block;  // its `closed` is not used
  std::string bridge_id;  // this bridge, to whom the block is given
};

// What TakeFiscal did.
struct TakenFiscal {
  bool had_terms = false;      // a terms row existed before
  std::string replaced_block;  // the block of the terms held before, when another one
  bool reopened = false;       // the named block was held here closed and is open again
};

// The terms held, with their block.
struct HeldFiscal {
  Bytes terms;
  FiscalBlock block;
};

// What the server has heard of a block.
struct FiscalReport {
  std::string block_id;
  std::int64_t next = 0;
};

// A receipt found or issued.
struct Issued {
  Bytes payload;
  std::string intent_key;  // the key of its "receipt.issued" intent
  bool fresh = false;      // issued by this very call
  bool copy = false;       // known here only as a sibling's copy of its intent
};

// What IssueReceipt hands the receipt builder.
struct ReceiptSlot {
  FiscalBlock block;  // after the number was taken: next is already one past number
  std::int64_t number = 0;
  Bytes terms;
  Bytes secret;                // sealed, as stored
  base::TimePoint last_issued;  // the block's latest receipt; the zero time when none
};

// What the builder makes of a slot.
struct BuiltReceipt {
  Bytes receipt;
  base::TimePoint issued_at;
};

// Builds a receipt while IssueReceipt's transaction holds the store's only connection: it
// must not call the store, and must do nothing slow. Its error undoes the whole issue.
using ReceiptBuilder = std::function<base::Result<BuiltReceipt>(const ReceiptSlot&)>;

// "this bridge issues no receipt offline now: the server has not given it the right to, or
// took it away"
extern const base::Error ErrNoReceiptRight;
// "this bridge has given every number of its block of receipt numbers"
extern const base::Error ErrReceiptBlockUsedUp;
// "the server's block of receipt numbers is not the block this bridge holds under that id"
extern const base::Error ErrReceiptBlockMismatch;
// "the server named a block of receipt numbers that a newer block replaced; its numbers left
// are never used"
extern const base::Error ErrReceiptBlockReplaced;

// The key of a receipt's intent: "receipt:" + bridge id + ":" + the page's key.
std::string ReceiptIntentKey(std::string_view bridge_id, std::string_view key);

}  // namespace quarnel::store
