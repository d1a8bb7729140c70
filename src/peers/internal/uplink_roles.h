// The node in the uplink's two roles (uplink/siblings.h): the siblings it reports and replays
// for, and the taker of each sync's list of siblings; over the roster, the relay (which ends the
// tickets of a sibling that left the list) and the opened peer port, which must outlive it.
// Called from the uplink loop's task.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peers/internal/opened_port.h"
#include "peers/internal/relay.h"
#include "peers/internal/roster.h"
#include "uplink/siblings.h"

namespace quarnel::peers {

class UplinkRoles final : public uplink::Peers, public uplink::SiblingsHook {
 public:
  UplinkRoles(Roster& roster, Relay& relay, OpenedPort& opened)
      : roster_(roster), relay_(relay), opened_(opened) {}

  int Port() override;
  bool Replayable(std::string_view sibling_id) override;
  std::vector<uplink::PeerHeard> Report() override;
  uplink::SiblingList Parse(std::string_view raw, std::string_view bridge_id) override;
  base::Result<std::size_t> Take(std::string_view json) override;

 private:
  Roster& roster_;
  Relay& relay_;
  OpenedPort& opened_;
};

}  // namespace quarnel::peers
