// Why the server's public name cannot be used, if it cannot: a label that is not one lower-case DNS
// label, a zone that is not a domain name, or an ACME directory that is not an https address.
#include "publicname/name.h"

#include <re2/re2.h>

#include <vector>

namespace quarnel::publicname {

namespace {

constexpr std::size_t kMaxZoneBytes = 200;

bool isLabel(const std::string& text) {
  static const RE2 pattern("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  return RE2::FullMatch(text, pattern);
}

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t cut = text.find(at, from);
    parts.push_back(text.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
    if (cut == std::string::npos) return parts;
    from = cut + 1;
  }
}

}  // namespace

std::string Name::Problem() const {
  if (!isLabel(label)) return "its label is not one DNS label in lower case";
  const std::vector<std::string> parts = split(zone, '.');
  if (parts.size() < 2 || zone.size() > kMaxZoneBytes) return "its zone is not a domain name";
  for (const std::string& part : parts) {
    if (!isLabel(part)) return "its zone is not a domain name in lower case";
  }
  constexpr std::string_view kScheme = "https://";
  if (acme.size() <= kScheme.size() || acme.compare(0, kScheme.size(), kScheme) != 0) {
    return "its ACME directory is not an https address";
  }
  return {};
}

}  // namespace quarnel::publicname
