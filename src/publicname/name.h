// The server's public name for this bridge: a DNS label under a zone that the shop system runs,
// and the ACME directory that gives its wildcard certificate. A plain value; any thread.
#pragma once

#include <string>

namespace quarnel::publicname {

struct Name {
  std::string label;
  std::string zone;
  std::string acme;  // the ACME directory's address

  // label + "." + zone.
  std::string Domain() const { return label + "." + zone; }
  // "*." + Domain(): the one name the certificate is for.
  std::string Wildcard() const { return "*." + Domain(); }
  // Why the name cannot be used, as a sentence; empty when it can.
  std::string Problem() const;

  bool operator==(const Name&) const = default;
};

}  // namespace quarnel::publicname
