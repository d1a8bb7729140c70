// What the tray makes of the bridge's status document: its reading of the document (`Status`,
// every other member ignored), and the state it shows (`Of`). Plain values and pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tray/icon.h"
#include "tray/words.h"

namespace quarnel::tray {

struct Printer {
  std::string reach;
};

struct Peers {
  std::vector<std::string> standing_in;  // the names of the siblings stood in for
};

struct Receipts {
  bool on = false;
  std::int64_t numbers_left = 0;
};

struct Offline {
  std::optional<Receipts> receipts;
};

struct Status {
  std::string phase;
  std::string link;
  std::map<std::string, Printer> printers;  // printer id -> its reach
  std::optional<Peers> peers;
  std::optional<Offline> offline;
};

// Reads the document. A member of the wrong type is an error; a null or missing one leaves
// its field empty.
base::Result<Status> ReadStatus(std::string_view body);

// What the tray shows for one reading.
struct View {
  Dot dot = kRed;
  std::string text;  // the state sentence
  bool can_enable = false;
  bool can_disable = false;
  bool can_restart = false;
  std::string receipts_line;  // empty: none
  std::string state_name;     // "not-running", "disabled", "unpaired", "offline", ...
};

// The state of a reading, or of none (the bridge cannot be read), in `words`.
View Of(const std::optional<Status>& status, const Words& words);

}  // namespace quarnel::tray
