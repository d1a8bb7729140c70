// The firewall's port texts, the sentence of a firewall that is not managed, and the choice of
// firewall from QUARNEL_FIREWALL.
#include "firewall/firewall.h"

#include <algorithm>

#include "base/quote.h"
#include "firewall/nftables.h"

namespace quarnel::firewall {
// The separator goes in front of each port but the first; no ports give an empty text.
std::string JoinPorts(const Ports& ports, std::string_view between) {
  std::string out;
  for (int p : ports) {
    if (!out.empty()) out += between;
    out += std::to_string(p);
  }
  return out;
}

Ports PortList(const Ports& ports) {
  Ports out;
  for (int p : ports) {
    if (p >= 1 && p <= 65535) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  // unique drops only equal neighbours, so the sort has to come first: {47613, 47611, 0, 47613}
  // ends as {47611, 47613}.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string PortsText(const Ports& tcp, const Ports& udp) {
  std::string out;
  // PortList runs here, so callers may pass raw lists, and a list left with no usable port gives
  // neither its label nor an "and".
  for (const auto& [name, ports] : {std::pair{"TCP ", PortList(tcp)}, {"UDP ", PortList(udp)}}) {
    if (ports.empty()) continue;
    if (!out.empty()) out += " and ";
    out += name + JoinPorts(ports, ", ");
  }
  return out;
}

std::string NotManaged::Sentence(const Ports& tcp, const Ports& udp) const {
  const std::string ports = PortsText(tcp, udp);
  // Empty also when ports were given but none is usable, as with {0, 65536}.
  if (ports.empty()) return "no port to open";
  return "no firewall rule is managed on this PC; a firewall that runs here must let in " + ports +
         " itself";
}

base::Result<std::unique_ptr<Firewall>> Choose(std::string_view value) {
  if (value.empty()) return std::unique_ptr<Firewall>(std::make_unique<NotManaged>());
  // The comparison is exact, so "NFTables" or a trailing space falls through to the error.
  if (value == "nftables") return std::unique_ptr<Firewall>(std::make_unique<Nftables>());
  return base::Error(std::string(kChoiceVar) + "=" + base::Quote(value) +
                     " names no firewall this bridge can manage; it manages \"nftables\" or none");
}

}  // namespace quarnel::firewall
