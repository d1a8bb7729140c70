// Reading a version into its numbers and ranking two versions.
#include "update/internal/versions.h"

#include <charconv>

namespace quarnel::update {

std::optional<std::vector<std::int64_t>> versionParts(std::string_view version) {
  if (version.empty()) return std::nullopt;
  std::vector<std::int64_t> parts;
  for (;;) {
    const std::size_t dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    // from_chars takes neither a "+" nor blanks; a "-" gives a negative number.
    std::int64_t n = 0;
    const auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The whole part must be used up: "0-beta" stops at the "-" and is refused, as is a number too
    // large for 64 bits.
    if (part.empty() || err != std::errc() || end != part.data() + part.size() || n < 0) {
      return std::nullopt;
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    // After a final dot nothing is left, so the next round finds an empty part and refuses "1.2.".
    version.remove_prefix(dot + 1);
  }
}

Comparison compareVersions(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  // The order is 0 here as for equal versions, so callers must look at `comparable` first.
  if (!pa || !pb) return {};
  const std::size_t n = std::max(pa->size(), pb->size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::int64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return {x < y ? -1 : 1, true};
  }
  return {0, true};
}

}  // namespace quarnel::update
