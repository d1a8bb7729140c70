// Fiscal data: the server's terms for offline receipts with the offline QR secret (table
// fiscal_terms), the blocks of receipt numbers this bridge was given (fiscal_block) and every
// receipt issued here (receipt), each recorded together with an intent of kind
// "receipt.issued" that the server link sends later.
//
// A block is open while the terms name it; it is closed "withdrawn" when the server takes the
// right away (and may come back), or "replaced" by a newer block or a new pairing (and never
// comes back). Its numbering never goes back, whatever next number the server names.
//
// Thread-safety and lifetime: as every facet's (facet.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/common.h"
#include "store/facet.h"
#include "store/intents.h"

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

  bool operator==(const FiscalBlock&) const = default;
};

// What the fiscal keeper hands TakeFiscal.
struct FiscalTerms {
  Bytes terms;            // the terms as JSON
  Bytes secret;           // the offline QR secret, already sealed for this machine
  FiscalBlock block;      // its `closed` is not used
  std::string bridge_id;  // this bridge, to whom the block is given
  bool operator==(const FiscalTerms&) const = default;
};

// What TakeFiscal did.
struct TakenFiscal {
  bool had_terms = false;      // a terms row existed before
  std::string replaced_block;  // the block of the terms held before, when another one
  bool reopened = false;       // the named block was held here closed and is open again
  bool operator==(const TakenFiscal&) const = default;
};

// The terms held, with their block.
struct HeldFiscal {
  Bytes terms;
  FiscalBlock block;

  bool operator==(const HeldFiscal&) const = default;
};

// How far the server has heard of a block of receipt numbers, or how far this bridge reports
// it: the next number after those it knows of.
struct FiscalReport {
  std::string block_id;
  std::int64_t next = 0;

  bool operator==(const FiscalReport&) const = default;
};

// A receipt found or issued.
struct Issued {
  Bytes payload;
  std::string intent_key;  // the key of its "receipt.issued" intent
  bool fresh = false;      // issued by this very call
  bool copy = false;       // known here only as a sibling's copy of its intent
  bool operator==(const Issued&) const = default;
};

// What IssueReceipt hands the receipt builder.
struct ReceiptSlot {
  FiscalBlock block;  // after the number was taken: next is already one past number
  std::int64_t number = 0;
  Bytes terms;
  Bytes secret;                 // sealed, as stored
  base::WallTime last_issued;   // the block's latest receipt; the zero time when none
  bool operator==(const ReceiptSlot&) const = default;
};

// What the builder makes of a slot.
struct BuiltReceipt {
  Bytes receipt;
  base::WallTime issued_at;

  bool operator==(const BuiltReceipt&) const = default;
};

// Builds a receipt while IssueReceipt's transaction holds the store's only connection: it
// must not call the store, and must do nothing slow. Its error undoes the whole issue.
using ReceiptBuilder = std::function<base::Result<BuiltReceipt>(const ReceiptSlot&)>;

// What a receipt's check may read in IssueReceipt's transaction, so that what stops a new
// receipt is read with the state the receipt is numbered in, without a transaction of its
// own. Lent to the check for its call only.
class ReceiptReads {
 public:
  // The terms held with their block (as FiscalFacet::Fiscal); none when there are none.
  virtual const std::optional<HeldFiscal>& Held() = 0;
  virtual base::Result<std::optional<Bytes>> Document(std::string_view kind) = 0;
  virtual base::Result<std::optional<Bytes>> Setting(std::string_view name) = 0;

 protected:
  ~ReceiptReads() = default;
};

// Decides in IssueReceipt's transaction, once no receipt was found under the key and before
// the store's own checks, whether a new receipt may be issued; its error undoes the whole
// issue. As the builder, it must not call the store.
using ReceiptCheck = std::function<base::Status(ReceiptReads&)>;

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

// The fiscal data as the fiscal keeper, the sibling node, the server link's pairing and the
// status document use them.
class FiscalFacet : public Facet {
 public:
  using Facet::Facet;

  // Keeps the server's terms and their block; the block's numbering never goes back.
  base::Result<TakenFiscal> TakeFiscal(const base::Context& ctx, const FiscalTerms& terms);
  // Forgets the terms and closes the open blocks as "withdrawn"; answers whether terms were
  // held. When they were, the write-ahead log is emptied so that no copy of the secret stays
  // in it; when that fails the error says so and the terms stay forgotten.
  base::Result<bool> DropFiscal(const base::Context& ctx);
  // The terms held with their block; nullopt when there are none.
  base::Result<std::optional<HeldFiscal>> Fiscal(const base::Context& ctx);
  // The blocks of `bridge_id` the server still has to hear of: closed ones by closing time
  // and id, then the open block of the terms.
  base::Result<std::vector<FiscalBlock>> FiscalReportable(const base::Context& ctx,
                                                          std::string_view bridge_id);
  // Records what the server has heard of a block; an unknown block changes nothing.
  base::Status FiscalReported(const base::Context& ctx, const FiscalReport& report);
  // The receipt issued under a page's key, here or (as a copy of its intent) by a sibling.
  base::Result<std::optional<Issued>> FindReceipt(const base::Context& ctx, std::string_view key);
  // Issues a receipt under a page's key in one transaction: `check` (when given) decides
  // whether one may be, the number is taken from the held block, `build` makes the receipt,
  // and the receipt and its intent are recorded. A key already issued answers that receipt,
  // unchecked. Any failure uses no number and writes nothing.
  base::Result<Issued> IssueReceipt(const base::Context& ctx, const ReceiptBuilder& build,
                                    std::string_view key, std::string_view order_id,
                                    std::string_view after_intent, std::string_view bridge_id,
                                    std::string_view staff_user_id, std::string_view device_clock,
                                    const ReceiptCheck& check = nullptr);
  // Every receipt intent not done, own and copies, oldest first.
  base::Result<std::vector<Intent>> UnsentReceipts(const base::Context& ctx);
  // Own receipt intents of `bridge_id` in "waiting" or "sending".
  base::Result<std::int64_t> ReceiptsWaiting(const base::Context& ctx, std::string_view bridge_id);
};

}  // namespace quarnel::store
