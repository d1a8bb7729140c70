// Which addresses a console may be at.
//
// The pass-through never reaches this PC itself (loopback, its own addresses, its control
// channel's port) nor addresses of the link, so that a console origin the server names cannot
// turn the bridge against its own machine or its neighbours' link. `Reach` is a small value;
// its `addresses` function is called on the caller's thread and must be safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "console/upstream.h"

namespace quarnel::console {

struct Reach {
  // This PC's own addresses as text; may be empty (no function).
  std::function<std::vector<std::string>()> addresses;
  // The port of this bridge's control channel; 0: none.
  int control_port = 0;

  // Why a console origin is not one a console can be at, or none, before it is dialled: an IP
  // host is checked in full (no address of the link, of this PC or on its control port),
  // "localhost" and names below it as this PC, any other name only for the control port (its
  // real address is checked when it is dialled).
  std::optional<std::string> RefusesName(const Target& target) const;
  // The dial guard for a connection to `dialled` ("host:port", the address actually dialled):
  // "the bridge does not pass the console through to <dialled>: <refusal>".
  base::Status Control(const std::string& dialled) const;
};

}  // namespace quarnel::console
