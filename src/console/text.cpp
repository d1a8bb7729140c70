// Trimming, lowering and case-blind prefix checks for the console package's header values.
#include "console/internal/text.h"

#include "http/headers.h"

namespace quarnel::console {

// The result is a view into the caller's bytes and must not outlive them.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kBlanks);
  // Empty or all-blank input ends here, since substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; other bytes pass as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  // The length check comes first, so a shorter `s` is never compared.
  return s.size() >= prefix.size() && http::EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace quarnel::console
