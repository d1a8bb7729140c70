// The addresses and ports a console may not be at (loopback, this PC's own addresses, link-local
// ones, the control channel's port), checked for a name and for each dialled address.
#include "console/reach.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "base/host_port.h"
#include "console/internal/text.h"

namespace quarnel::console {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v6;

// An IPv4 address written in its IPv4-mapped IPv6 form is the IPv4 address.
address unmapped(const address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

std::optional<address> ipOf(std::string_view text) {
  boost::system::error_code ec;
  address ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

bool linkLocalUnicast(const address& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254/16
  return ip.to_v6().is_link_local();
}

int portNumber(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return port;
}

// Why an address (none: no address) and port is not one a console can be at, or none.
std::optional<std::string> refuses(const Reach& reach, const std::optional<address>& given,
                                   int port) {
  const int control_port = reach.control_port;
  if (control_port != 0 && port == control_port) {
    return "it is on the port of this bridge's own control channel";
  }
  if (!given) return "it has no address";
  const address ip = unmapped(*given);
  if (ip.is_unspecified()) return "it is no address at all";
  if (ip.is_loopback()) return "it is this PC itself";
  if (linkLocalUnicast(ip) || ip.is_multicast()) {
    return "it is an address of the link, not of a console";
  }
  if (reach.addresses) {
    for (const std::string& own : reach.addresses()) {
      const std::optional<address> mine = ipOf(own);
      if (mine && unmapped(*mine) == ip) return "it is one of this PC's own addresses";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Reach::RefusesName(const Target& target) const {
  const int port = !target.port.empty()       ? portNumber(target.port)
                   : target.scheme == "https" ? 443
                                              : 80;
  std::string name = Lower(target.name);
  if (name.ends_with('.')) name.pop_back();
  if (const std::optional<address> ip = ipOf(name)) return refuses(*this, ip, port);
  if (name == "localhost" || name.ends_with(".localhost")) {
    return refuses(*this, boost::asio::ip::make_address("127.0.0.1"), port);
  }
  if (control_port != 0 && port == control_port) {
    return "it is on the port of this bridge's own control channel";
  }
  return std::nullopt;
}

base::Status Reach::Control(const std::string& dialled) const {
  QUARNEL_ASSIGN_OR_RETURN(const base::HostPort hp, base::SplitHostPort(dialled));
  if (const std::optional<std::string> refusal =
          refuses(*this, ipOf(hp.host), portNumber(hp.port))) {
    return base::Error("the bridge does not pass the console through to " + dialled + ": " +
                       *refusal);
  }
  return base::OkStatus();
}

}  // namespace quarnel::console
