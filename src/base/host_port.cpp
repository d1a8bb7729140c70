// Splitting a "host:port" address into its parts and joining them again, bracketing IPv6 hosts.
#include "base/host_port.h"

namespace quarnel::base {
namespace {

Error addressError(std::string_view address, std::string_view why) {
  std::string text = "address ";
  text += address;
  text += ": ";
  text += why;
  return Error(std::move(text));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  // Also catches an empty address, so front() below has a character to read.
  if (colon == std::string_view::npos) return addressError(address, "missing port in address");
  HostPort out;
  std::size_t host_end = colon;  // where the bracket checks start looking for strays
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, "missing port in address");
    // The bracket must be followed directly by the last colon. "[::1]:80:90" has its bracket at 4
    // and last colon at 8, so it has too many colons; "[::1]x:80" has no port after the bracket.
    if (close + 1 != colon) {
      return addressError(address, address[close + 1] == ':' ? "too many colons in address"
                                                             : "missing port in address");
    }
    out.host = std::string(address.substr(1, close - 1));
    host_end = close + 1;
    // Starts at 1 to skip the opening bracket; the search for a stray ']' likewise starts after
    // the closing one.
    if (address.find('[', 1) != std::string_view::npos) {
      return addressError(address, "unexpected '[' in address");
    }
    if (address.find(']', host_end) != std::string_view::npos) {
      return addressError(address, "unexpected ']' in address");
    }
  } else {
    out.host = std::string(address.substr(0, colon));
    // The split was at the last colon, so "::1:80" leaves "::1" here and is refused: without
    // brackets, host and port cannot be told apart.
    if (out.host.find(':') != std::string::npos) {
      return addressError(address, "too many colons in address");
    }
    if (address.find('[') != std::string_view::npos) {
      return addressError(address, "unexpected '[' in address");
    }
    if (address.find(']') != std::string_view::npos) {
      return addressError(address, "unexpected ']' in address");
    }
  }
  out.port = std::string(address.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Expects the host without brackets, as SplitHostPort returns it; "[::1]" would come out as
  // "[[::1]]".
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

}  // namespace quarnel::base
