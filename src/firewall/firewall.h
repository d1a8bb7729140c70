// The firewall rule that lets other devices of the shop's network in to the bridge's ports:
// the pages' listeners (TCP) and the sibling port (TCP and UDP).
//
// Debian runs no firewall of its own by default, so unless the bridge is told to manage one
// (QUARNEL_FIREWALL=nftables), the firewall is `NotManaged`: nothing is changed and the
// status sentence says so. `Nftables` (nftables.h) keeps a table of the bridge's own.
//
// The bridge makes at most one call at a time; each call waits for the system's program in
// the caller's thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::firewall {

using Ports = std::vector<int>;

inline constexpr char kChoiceVar[] = "QUARNEL_FIREWALL";

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Makes the rule anew for exactly these ports (only those in 1..65535 count); ports no
  // longer given drop out. With no port at all the rule is removed.
  virtual base::Status Ensure(const base::Context& ctx, const Ports& tcp, const Ports& udp) = 0;
  // Removes the rule; none there is no error.
  virtual base::Status Remove(const base::Context& ctx) = 0;
  // The status sentence for these ports; "no port to open" when neither list has one.
  virtual std::string Sentence(const Ports& tcp, const Ports& udp) const = 0;
};

// Changes nothing on this PC.
class NotManaged final : public Firewall {
 public:
  base::Status Ensure(const base::Context&, const Ports&, const Ports&) override {
    return base::OkStatus();
  }
  base::Status Remove(const base::Context&) override { return base::OkStatus(); }
  std::string Sentence(const Ports& tcp, const Ports& udp) const override;
};

// The firewall that `value` (QUARNEL_FIREWALL's) names: empty for `NotManaged`, "nftables"
// for `Nftables`. Any other value: "QUARNEL_FIREWALL=%q names no firewall this bridge can
// manage; it manages \"nftables\" or none".
base::Result<std::unique_ptr<Firewall>> Choose(std::string_view value);

// The usable ports of `ports`, each once, ascending.
Ports PortList(const Ports& ports);

// The ports joined by `between`.
std::string JoinPorts(const Ports& ports, std::string_view between);

// "TCP 47611, 47612 and UDP 47613": the usable ports of each list that has one, "" when none.
std::string PortsText(const Ports& tcp, const Ports& udp);

}  // namespace quarnel::firewall
