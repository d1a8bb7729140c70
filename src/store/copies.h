// Siblings' copies of offline intents and what they do with them: a sibling's feed is taken
// here (copies only ever move forward and never touch an own intent), this bridge's own feed
// goes to the siblings, and the copies of a silent sibling are replayed to the server.
//
// Thread-safety and lifetime: as every facet's (facet.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "store/facet.h"
#include "store/intents.h"

namespace quarnel::store {

// What TakeCopies did.
struct Copied {
  std::vector<std::string> new_keys;  // keys copied for the first time
  std::int64_t changed = 0;           // rows added or moved forward
  bool full = false;  // a row was left out because the bridge holds as many copies as it takes

  bool operator==(const Copied&) const = default;
};

class CopiesFacet : public Facet {
 public:
  using Facet::Facet;

  // Keeps a page of a sibling's feed. `self` is this bridge's id.
  base::Result<Copied> TakeCopies(const base::Context& ctx, std::string_view self,
                                  const std::vector<Intent>& rows);
  // The current revision of intents and handed-out numbers.
  base::Result<std::int64_t> IntentRev(const base::Context& ctx);
  // The siblings' feed for `asker`: own intents of `self` (with origin `self`) and the copies
  // of `origins` other than the asker's, paged as IntentsSince pages.
  base::Result<IntentsPage> PeerIntents(const base::Context& ctx, std::string_view self,
                                        std::string_view asker,
                                        const std::vector<std::string>& origins, std::int64_t since,
                                        std::int64_t n);
  // Deletes the copies and copied numbers of bridges not in `keep` from before `cut_off`,
  // but not their receipts that are not done; answers how many intent copies went.
  base::Result<std::int64_t> PruneCopies(const base::Context& ctx,
                                         const std::vector<std::string>& keep,
                                         base::WallTime cut_off);
  // The origins with copies in "waiting" or "sending", sorted.
  base::Result<std::vector<std::string>> CopyOrigins(const base::Context& ctx);
  // The copies of `origins` to send next, about n, in sending order (as PendingIntents, but
  // read by the sibling's recording time).
  base::Result<PendingBatch> PendingCopies(const base::Context& ctx,
                                           const std::vector<std::string>& origins, std::int64_t n);
  // Copies in "waiting" or "sending", all origins.
  base::Result<std::int64_t> CopiesWaiting(const base::Context& ctx);
};

}  // namespace quarnel::store
