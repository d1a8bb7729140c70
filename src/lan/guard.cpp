// The request guard: where a request arrived, whether its Host names this bridge on that port (by
// address, a public name or this PC's list of addresses), and the 403 and 421 refusals.
#include <algorithm>
#include <cstdlib>

#include "base/host_port.h"
#include "base/quote.h"
#include "lan/internal/answer.h"
#include "lan/internal/host_guard.h"
#include "lan/internal/text.h"
#include "netif/ip.h"

namespace quarnel::lan {

namespace {

constexpr auto kAddressesKept = std::chrono::seconds(5);

using netif::IP;
using netif::IsLoopback;
using netif::IsPrivate4;
using netif::ParseIP;

// Where a request arrived: its connection's local IP (none when it has no TCP address) and
// port.
struct Arrival {
  std::optional<IP> ip;
  int port = 0;
};

Arrival arrivalOf(const http::Request& req) {
  const http::Endpoints& ends = req.Info().endpoints;
  Arrival at;
  at.ip = ParseIP(ends.local_host);
  base::Result<base::HostPort> split = base::SplitHostPort(ends.local_address);
  if (split.Ok()) at.port = std::atoi(split->port.c_str());
  return at;
}

// The request arrived from the shop's network: on a loopback or private IPv4 address.
bool shopAddress(const std::optional<IP>& ip) {
  return ip.has_value() && (IsLoopback(*ip) || IsPrivate4(*ip));
}

// The private IPv4 address a public name of this bridge encodes: "a-b-c-d.label.zone".
std::optional<IP> publicAddress(std::string_view host, const PublicName& name) {
  if (name.label.empty() || name.zone.empty()) return std::nullopt;
  const std::string suffix = "." + Lower(name.label) + "." + Lower(name.zone);
  if (!host.ends_with(suffix)) return std::nullopt;
  const std::string_view part = host.substr(0, host.size() - suffix.size());
  if (part.find('.') != std::string_view::npos) return std::nullopt;
  std::string dotted(part);
  std::replace(dotted.begin(), dotted.end(), '-', '.');
  const std::optional<IP> ip = ParseIP(dotted);
  if (!ip || !IsPrivate4(*ip)) return std::nullopt;
  // Only the address's usual form names it: not 010-0-0-5, not fewer than four numbers.
  std::string written = netif::Dotted(*netif::V4Of(*ip));
  std::replace(written.begin(), written.end(), '.', '-');
  if (written != part) return std::nullopt;
  return ip;
}

}  // namespace

bool Own(std::string_view path) { return path.starts_with("/lan/"); }

bool ArrivedOnLoopback(const http::Request& req) {
  const std::optional<IP> ip = ParseIP(req.Info().endpoints.local_host);
  return ip.has_value() && IsLoopback(*ip);
}

bool HostGuard::ownHost(const http::Request& req, const IP& arrival_ip, int arrival_port) const {
  const std::string& header = req.Header().Get("Host");
  std::string host;
  std::string port;
  base::Result<base::HostPort> split = base::SplitHostPort(header);
  if (split.Ok()) {
    host = split->host;
    port = split->port;
  } else {
    // Without a port the request names the scheme's own, never a pages' port.
    std::string_view h = header;
    if (h.starts_with("[")) h.remove_prefix(1);
    if (h.ends_with("]")) h.remove_suffix(1);
    host = std::string(h);
    port = req.Info().tls ? "443" : "80";
  }
  if (port != std::to_string(arrival_port)) return false;
  host = Lower(host);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;

  // This PC's address: the one the request arrived on, or one of the PC's list.
  const auto ownAddress = [&](const IP& ip) {
    if (ip == arrival_ip) return true;
    for (const std::string& text : Addresses()) {
      if (ParseIP(text) == ip) return true;
    }
    return false;
  };
  if (const std::optional<IP> literal = ParseIP(host)) return ownAddress(*literal);
  if (!options_.public_name) return false;
  const std::optional<IP> named = publicAddress(host, options_.public_name());
  return named.has_value() && ownAddress(*named);
}

http::Handler HostGuard::Around(http::Handler next) const {
  return [this, next = std::move(next)](http::Request& req) {
    const Arrival at = arrivalOf(req);
    if (!shopAddress(at.ip)) {
      return problem(403, "forbidden", "the bridge answers only on the shop's own network");
    }
    if (!ownHost(req, *at.ip, at.port)) {
      return problem(421, "misdirected_request",
                     "the bridge is called by its own address, not by " +
                         base::Quote(req.Header().Get("Host")));
    }
    return next(req);
  };
}

std::vector<std::string> HostGuard::Addresses() const {
  base::MutexLock lock(mu_);
  if (!options_.addresses) return {};
  const base::SteadyTime now = options_.steady();
  if (!addresses_at_ || now - *addresses_at_ > kAddressesKept) {
    addresses_ = options_.addresses();
    addresses_at_ = now;
  }
  return addresses_;
}

}  // namespace quarnel::lan
