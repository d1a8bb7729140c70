#include "printers/config.h"

#include <array>

#include <fmt/format.h>

#include "base/quote.h"

namespace quarnel::printers {

namespace {

constexpr std::array<int, 8> kBauds = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr std::array<std::string_view, 3> kParities = {"none", "even", "odd"};
constexpr std::array<std::string_view, 4> kFlows = {"none", "rtscts", "dsrdtr", "xonxoff"};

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
  if (s.Baud == 0) s.Baud = 9600;
  if (s.Parity.empty()) s.Parity = "none";
  if (s.Flow.empty()) s.Flow = "none";
  return s;
}

base::Status SerialSettings::Check() const {
  if (!contains(kBauds, Baud)) {
    return base::Error(fmt::format("{} is not a baud rate this bridge can set", Baud));
  }
  if (!contains(kParities, Parity)) {
    return base::Error(fmt::format("{} is not a parity (none, even or odd)", base::Quote(Parity)));
  }
  if (!contains(kFlows, Flow)) {
    return base::Error(fmt::format("{} is not a flow control (none, rtscts, dsrdtr or xonxoff)",
                                   base::Quote(Flow)));
  }
  return base::OkStatus();
}

std::string SerialSettings::HandshakeLine() const {
  if (Flow == "dsrdtr") return "DSR";
  if (Flow == "rtscts") return "CTS";
  return "";
}

}  // namespace quarnel::printers
