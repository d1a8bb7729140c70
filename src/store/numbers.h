// The server's block of order numbers and the numbers handed out (tables number_block and
// number_given).
//
// The server reserves a block of order numbers that this bridge hands out on its own, one
// number for a key, ever. The numbers handed out here and those copied from siblings share
// the table number_given and the revision counter "intents" with the offline intents.
//
// Thread-safety and lifetime: as every facet's (facet.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/facet.h"

namespace quarnel::store {

// The server's block of order numbers. Once held, `block_id` and `prefix` are not empty and
// 1 <= first_number <= last_number; next_number may pass last_number (the block is used up).
struct NumberBlock {
  std::string block_id;
  std::string prefix;
  std::int64_t first_number = 0;
  std::int64_t last_number = 0;
  std::int64_t next_number = 0;

  // Numbers left to hand out: last − next + 1, and 0 once next is past last.
  std::int64_t Left() const;

  bool operator==(const NumberBlock&) const = default;
};

// A handed-out order number as siblings exchange it.
struct NumberCopy {
  std::string key;
  std::string number;  // the full text form, prefix included
  std::string block_id;
  std::string origin;  // the bridge that handed it out

  bool operator==(const NumberCopy&) const = default;
};

// One page of the handed-out numbers feed.
struct NumbersPage {
  std::int64_t next = 0;  // the cursor to give back on the next call
  std::vector<NumberCopy> numbers;
  bool more = false;

  bool operator==(const NumbersPage&) const = default;
};

// "this bridge holds no order numbers: the server has not given it a block yet"
extern const base::Error ErrNoNumberBlock;
// "this bridge has handed out every order number of its block"
extern const base::Error ErrNumberBlockUsedUp;

// The text form of an order number: the prefix, "-", and the number with at least four
// digits ("A-0007", "A-0123", "A-12345").
std::string FormatNumber(std::string_view prefix, std::int64_t number);

// The order numbers as the pages, the siblings and the status document use them. The block
// itself comes with the server's documents (DocumentsFacet::TakeDocuments).
class NumbersFacet : public Facet {
 public:
  using Facet::Facet;

  // The held block of order numbers; nullopt when the server has given none.
  base::Result<std::optional<NumberBlock>> Block(const base::Context& ctx);
  // The held block's next number; 0 when there is no block.
  base::Result<std::int64_t> NextNumber(const base::Context& ctx);
  // The order number for a key: the one it got before (here or, as a copy, from a sibling),
  // else the block's next. ErrNoNumberBlock, ErrNumberBlockUsedUp.
  base::Result<std::string> GiveNumber(const base::Context& ctx, std::string_view key);
  // Keeps a sibling's handed-out numbers whose keys are not held yet; answers how many.
  // `self` is this bridge's id: its own numbers are never taken as copies.
  base::Result<std::int64_t> TakeNumberCopies(const base::Context& ctx, std::string_view self,
                                              const std::vector<NumberCopy>& copies);
  // The handed-out numbers feed for the sibling `asker`: this bridge's own numbers (with
  // origin `self`) and the copies of `origins` other than the asker's, after `since`, at most
  // n (n >= 1; less counts as 1).
  base::Result<NumbersPage> PeerNumbers(const base::Context& ctx, std::string_view self,
                                        std::string_view asker,
                                        const std::vector<std::string>& origins, std::int64_t since,
                                        std::int64_t n);
};

}  // namespace quarnel::store
