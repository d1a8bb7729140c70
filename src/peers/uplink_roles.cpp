// The sibling node's two roles for the uplink, made from the roster, the relay and the opened peer
// port: its port, the siblings it reports and replays for, and parsing and taking each sync's list
// of siblings.
#include "peers/internal/uplink_roles.h"

#include "peers/sibling.h"

namespace quarnel::peers {

int UplinkRoles::Port() { return opened_.port(); }

bool UplinkRoles::Replayable(std::string_view sibling_id) { return roster_.replayable(sibling_id); }

std::vector<uplink::PeerHeard> UplinkRoles::Report() {
  std::vector<uplink::PeerHeard> out;
  for (const Heard& h : roster_.report()) out.push_back({h.id, h.heard, h.last_heard});
  return out;
}

uplink::SiblingList UplinkRoles::Parse(std::string_view raw, std::string_view bridge_id) {
  ParsedSiblings parsed = peers::Parse(raw, bridge_id);
  // An entry left out is kept as its id alone, which no build takes for a sibling (it has no
  // key): after a restart the list still names it, and its tickets in doubt wait for it.
  for (std::string& id : parsed.left_out) {
    Sibling record;
    record.id = std::move(id);
    parsed.siblings.push_back(std::move(record));
  }
  return {.json = WriteSiblings(parsed.siblings),
          .problems = std::move(parsed.problems),
          .listed = parsed.listed};
}

void UplinkRoles::setSiblings(const std::vector<Sibling>& siblings) {
  roster_.set(siblings);
  // Only the tickets of a sibling the list no longer names at all end for it.
  relay_.listed(roster_.named());
}

base::Result<std::size_t> UplinkRoles::Take(std::string_view json) {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<Sibling> siblings, ReadSiblings(json));
  setSiblings(siblings);
  return roster_.ids().size();
}

}  // namespace quarnel::peers
