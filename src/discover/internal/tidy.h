// Screening found printers into the form the server takes: addresses it would refuse are left
// out with a problem text each, repeats are dropped, texts are cleaned and cut, and the list is
// capped. Used by the search and by the searcher when it adds the last sweep's finds to a later
// search. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "discover/found.h"

namespace quarnel::discover {

inline constexpr std::size_t kMaxPrinters = 64;
inline constexpr std::size_t kMaxText = 200;       // address, transport, name, detail
inline constexpr std::size_t kQuotedAddress = 40;  // an address inside a problem text

struct Tidied {
  std::vector<Found> kept;
  std::vector<std::string> problems;
};

Tidied tidy(const std::vector<Found>& found);

// Control, format, line and paragraph separator characters.
bool unsayable(char32_t c);
// Invalid bytes dropped, runs of control and separator characters as one space, format
// characters dropped, spaces trimmed.
std::string clean(std::string_view text);
// Invalid bytes dropped, white space trimmed, then at most `n` characters.
std::string cut(std::string_view text, std::size_t n);

}  // namespace quarnel::discover
