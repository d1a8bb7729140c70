// The server's documents (table document): a JSON body under a short kind name, such as
// "fiscal", that the pages and the fiscal keeper need offline, each with a revision of the
// counter "documents". A documents fetch may bring the block of order numbers too
// (numbers.h).
//
// Thread-safety and lifetime: as every facet's (facet.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/common.h"
#include "store/facet.h"
#include "store/numbers.h"

namespace quarnel::store {

// What one documents fetch brings.
struct Documents {
  std::string cursor;                  // for the next fetch; empty when the answer gave none
  std::string server_clock;            // empty when the answer gave none
  std::map<std::string, Bytes> kinds;  // only the kinds the answer carried
  std::optional<NumberBlock> block;    // absent when the answer carried no usable block

  bool operator==(const Documents&) const = default;
};

// The documents changed after a revision, and the revision to ask from next.
struct DocumentsPage {
  std::int64_t rev = 0;
  std::map<std::string, Bytes> kinds;

  bool operator==(const DocumentsPage&) const = default;
};

// The documents as the server link takes them and the pages and the status document read them.
class DocumentsFacet : public Facet {
 public:
  using Facet::Facet;

  // The stored body of one kind; nullopt when the kind is not held.
  base::Result<std::optional<Bytes>> Document(const base::Context& ctx, std::string_view kind);
  // Keeps one documents fetch in one transaction: the kinds whose body is new or different
  // (answered, in no particular order), the cursor and server clock when given, the time,
  // and the block. A block that is no block fails the whole call and nothing is kept.
  base::Result<std::vector<std::string>> TakeDocuments(const base::Context& ctx,
                                                       const Documents& documents);
  // The cursor of the last documents fetch; empty when none.
  base::Result<std::string> DocumentsCursor(const base::Context& ctx);
  // When documents were last taken; the zero time when never.
  base::Result<base::WallTime> DocumentsAt(const base::Context& ctx);
  // The documents changed after `since` (0 for all), by kind, and the revision to give back
  // next. A `since` above the store's revision (a new pairing reset it) counts as 0.
  base::Result<DocumentsPage> DocumentsSince(const base::Context& ctx, std::int64_t since);
};

}  // namespace quarnel::store
