// "host:port" addresses as text: "127.0.0.1:47610", "[::1]:47611", "printer.local:9100".
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::base {

struct HostPort {
  std::string host;  // without brackets: "127.0.0.1", "::1", "printer.local"
  std::string port;  // as written; may be empty ("127.0.0.1:")

  bool operator==(const HostPort&) const = default;
};

// Splits "host:port" and "[host]:port". A host with a colon must stand in brackets, and
// brackets stand only around the whole host. Errors read "address <address>: missing port in
// address", "... too many colons in address", "... missing ']' in address", "... unexpected '['
// in address" or "... unexpected ']' in address". Neither part is checked further.
Result<HostPort> SplitHostPort(std::string_view address);

// "host:port", a host with a colon (IPv6) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace quarnel::base
