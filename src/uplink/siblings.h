// What the sibling node implements to join the uplink, and all it needs to read of it.
//
// Two roles, each given to the uplink through its hooks (`UplinkHooks::peers` and
// `UplinkHooks::siblings`) and each optional: `Peers` is the node as the heartbeat reports it
// and as the replay asks whether a silent sibling's copies may go; `SiblingsHook` reads the
// server's list of siblings of each sync and hands it to the node, and is handed the list kept
// in the store when the loop starts. Both are called from the uplink loop's task only, one call
// at a time; a node that other tasks also use guards itself. They must outlive the uplink's
// `Run`.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace quarnel::uplink {

// The siblings list as the sync reads it for the sibling node.
struct SiblingList {
  // The usable siblings, written as the JSON list that "siblings.list" keeps (with a record of
  // its id alone for each entry left out, so that the list still names it after a restart).
  std::string json;
  // One text per entry left out, in list order.
  std::vector<std::string> problems;
  // Whether the answer carried a list at all (absent, null or not a list: false).
  bool listed = false;
};

// The sibling node's side of the sync: the reader of the server's list and the node that takes
// it.
class SiblingsHook {
 public:
  virtual ~SiblingsHook() = default;
  // Reads the server's raw "siblings" for the bridge `bridge_id`.
  virtual SiblingList Parse(std::string_view raw, std::string_view bridge_id) = 0;
  // Hands a list in its kept JSON form to the node and gives how many siblings it holds; an
  // error, and nothing handed on, when the text is not a list of siblings.
  virtual base::Result<std::size_t> Take(std::string_view json) = 0;
};

// One sibling as the sibling node hears it.
struct PeerHeard {
  std::string id;
  bool heard = false;                            // heard within the last 10 seconds
  base::WallTime last_heard = base::kZeroTime;   // zero: never heard
};

// The sibling node.
class Peers {
 public:
  virtual ~Peers() = default;
  // The siblings' port in use; 0 when the node does not listen.
  virtual int Port() = 0;
  // Whether a silent sibling's copied intents may be replayed by this bridge.
  virtual bool Replayable(std::string_view sibling_id) = 0;
  // Each sibling, in the node's order.
  virtual std::vector<PeerHeard> Report() = 0;
};

}  // namespace quarnel::uplink
