// A serial line's settings: their defaults, the baud rates, parities and flow controls the bridge
// can set, and the handshake line the flow control watches.
#include "printers/config.h"

#include <fmt/format.h>

#include <array>

#include "base/quote.h"

namespace quarnel::printers {

namespace {

// A new rate has only to be added here for Check to accept it; a new parity or flow control also
// has to go into the error texts in Check, which spell those lists out.
constexpr std::array<int, 8> kBauds = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr std::array<std::string_view, 3> kParities = {"none", "even", "odd"};
constexpr std::array<std::string_view, 4> kFlows = {"none", "rtscts", "dsrdtr", "xonxoff"};

// Compares with plain equality, so "None" does not match "none".
template <typename List, typename T>
bool contains(const List& list, const T& value) {
  for (const auto& item : list) {
    if (item == value) return true;
  }
  return false;
}

}  // namespace

SerialSettings SerialSettings::WithDefaults() const {
  SerialSettings s = *this;
  // Only an exact zero is replaced; a negative or unlisted rate stays as it is and is left for
  // Check to refuse.
  if (s.baud == 0) s.baud = 9600;
  if (s.parity.empty()) s.parity = "none";
  if (s.flow.empty()) s.flow = "none";
  return s;
}

base::Status SerialSettings::Check() const {
  if (!contains(kBauds, baud)) {
    return base::Error(fmt::format("{} is not a baud rate this bridge can set", baud));
  }
  if (!contains(kParities, parity)) {
    return base::Error(fmt::format("{} is not a parity (none, even or odd)", base::Quote(parity)));
  }
  if (!contains(kFlows, flow)) {
    return base::Error(fmt::format("{} is not a flow control (none, rtscts, dsrdtr or xonxoff)",
                                   base::Quote(flow)));
  }
  return base::OkStatus();
}

// "xonxoff" yields no line because it signals inside the data stream.
std::string SerialSettings::HandshakeLine() const {
  if (flow == "dsrdtr") return "DSR";
  if (flow == "rtscts") return "CTS";
  return "";
}

}  // namespace quarnel::printers
