// What the pages' status call shows: the server link's state, this bridge's printers, its
// siblings and the ones it stands in for. The bridge program makes one on every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarnel::lan {

// A printer's health as the printer manager tells it.
struct PrinterState {
  std::string id;
  std::string reach;  // "reachable", "unreachable" or "unknown"
  std::string paper;  // "ok", "low", "out" or "unknown"
  std::string cover;  // "open", "closed" or "unknown"
};

// A sibling bridge as this one knows it.
struct PeerState {
  std::string id;
  std::string name;
  bool heard = false;
  // UTC in RFC 3339; none while never heard.
  std::optional<std::string> last_heard_at;
};

struct State {
  std::string link;  // "starting", "connected", "offline" or "rejected"
  std::vector<PrinterState> printers;
  std::vector<PeerState> peers;
  std::vector<std::string> standing_in_for;  // ids of the siblings this bridge stands in for
  // The bridge is stopping: what the rest says may already be taken down (the printers gone),
  // so the status call answers that it stops rather than showing it.
  bool stopping = false;
};

}  // namespace quarnel::lan
