// The server's documents and the block of order numbers (tables document, number_block and
// number_given).
//
// The server keeps documents (a JSON body under a short kind name, such as "fiscal") that the
// pages and the fiscal keeper need offline, and reserves a block of order numbers that this
// bridge hands out on its own. A key that asks for a number gets one number only, ever; the
// numbers handed out here and those copied from siblings share the table number_given and the
// revision counter "intents" with the offline intents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/sqlite.h"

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
};

// What one documents fetch brings.
struct Documents {
  std::string cursor;        // for the next fetch; empty when the answer gave none
  std::string server_clock;  // empty when the answer gave none
  std::map<std::string, Bytes> kinds;  // only the kinds the answer carried
  std::optional<NumberBlock> block;    // absent when the answer carried no usable block
};

// The documents changed after a revision, and the revision to ask from next.
struct DocumentsPage {
  std::int64_t rev = 0;
  std::map<std::string, Bytes> kinds;
};

// A handed-out order number as siblings exchange it.
struct NumberCopy {
  std::string key;
  std::string number;  // the full text form, prefix included
  std::string block_id;
  std::string origin;  // the bridge that handed it out
};

// One page of the handed-out numbers feed.
struct NumbersPage {
  std::int64_t next = 0;  // the cursor to give back on the next call
  std::vector<NumberCopy> numbers;
  bool more = false;
};

// "this bridge holds no order numbers: the server has not given it a block yet"
extern const base::Error ErrNoNumberBlock;
// "this bridge has handed out every order number of its block"
extern const base::Error ErrNumberBlockUsedUp;

// The text form of an order number: the prefix, "-", and the number with at least four
// digits ("A-0007", "A-0123", "A-12345").
std::string FormatNumber(std::string_view prefix, std::int64_t number);

}  // namespace quarnel::store
