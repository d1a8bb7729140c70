// Ranking versions: "1.10.0" is newer than "1.9.9", "1.2" equals "1.2.0". A version with a
// suffix ("0.6.0-beta.1") or an empty one cannot be ranked. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quarnel::update {

// The version's numbers; none when it is not comparable (empty, or a part that is not a
// plain non-negative decimal number).
std::optional<std::vector<std::int64_t>> versionParts(std::string_view version);

struct Comparison {
  int order = 0;  // -1, 0 or 1: a older than, equal to, newer than b
  bool comparable = false;
};

// Part by part over the longer list, a missing part counting as 0; 0 and not comparable when
// either cannot be ranked.
Comparison compareVersions(std::string_view a, std::string_view b);

// Whether both can be ranked and `a` is newer than `b`.
inline bool newer(std::string_view a, std::string_view b) {
  const Comparison c = compareVersions(a, b);
  return c.comparable && c.order > 0;
}

}  // namespace quarnel::update
