#include "peers/internal/uplink_roles.h"

#include "peers/node.h"

namespace quarnel::peers {

int UplinkRoles::Port() { return node_.Port(); }

bool UplinkRoles::Replayable(std::string_view sibling_id) { return node_.Replayable(sibling_id); }

std::vector<uplink::PeerHeard> UplinkRoles::Report() {
  std::vector<uplink::PeerHeard> out;
  for (const Heard& h : node_.Report()) out.push_back({h.id, h.heard, h.last_heard});
  return out;
}

uplink::SiblingList UplinkRoles::Parse(std::string_view raw, std::string_view bridge_id) {
  ParsedSiblings parsed = peers::Parse(raw, bridge_id);
  return {.json = WriteSiblings(parsed.siblings),
          .problems = std::move(parsed.problems),
          .listed = parsed.listed};
}

base::Result<std::size_t> UplinkRoles::Take(std::string_view json) {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<Sibling> siblings, ReadSiblings(json));
  node_.SetSiblings(siblings);
  return node_.SiblingIDs().size();
}

}  // namespace quarnel::peers
