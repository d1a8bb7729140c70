// Reading a feed's cursor, the `since` of the pages' and the siblings' feeds: decimal digits only,
// within a signed 64-bit number.
#include "lan/cursor.h"

#include <algorithm>
#include <charconv>

namespace quarnel::lan {

std::optional<std::int64_t> ReadCursor(std::string_view since) {
  if (since.empty()) return 0;
  if (!std::all_of(since.begin(), since.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t rev = 0;
  const auto [end, ec] = std::from_chars(since.data(), since.data() + since.size(), rev);
  if (ec != std::errc() || end != since.data() + since.size()) return std::nullopt;
  return rev;
}

}  // namespace quarnel::lan
