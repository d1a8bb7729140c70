// Calling a sibling: the dial loop over its addresses and one JSON exchange, over the
// sibling's own client (internal/client.h). What a failed call means is in internal/call.h.
//
// Thread-safety: any thread, several calls at once. The roster must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "peers/internal/client.h"
#include "peers/internal/roster.h"

namespace quarnel::peers {

class Calls {
 public:
  explicit Calls(Roster& roster) : roster_(roster) {}

  // A connection to the sibling: its targets in order, 3 seconds each, the one that worked
  // remembered; "no address is known for this sibling" without any.
  base::Result<std::unique_ptr<PeerConnection>> dial(const base::Context& ctx, const SibPtr& s)
      EXCLUDES(roster_.mu);
  // One JSON exchange within the client's call limit (15 seconds): nothing, a Refusal (outside
  // 200-299), or another error, marked `NoAnswer` when some of the request had gone out and
  // `NotYetKnown` when the sibling turned this bridge away before it ever answered it (call.h);
  // `read` takes the answer's body when set. Every answer is marked on the sibling's client.
  // `sending`, when set, runs once before the first byte of the request is written; its failure
  // ends the call with nothing written.
  base::Status call(const base::Context& ctx, const SibPtr& s, std::string_view method,
                    std::string_view path, const std::optional<std::string>& body,
                    const std::function<base::Status(std::string_view body)>& read,
                    const std::function<base::Status()>& sending = {}) EXCLUDES(roster_.mu);

 private:
  Roster& roster_;
};

}  // namespace quarnel::peers
