// ASCII lower-casing for the pages' side.
#include "lan/internal/text.h"

#include <algorithm>

namespace quarnel::lan {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

}  // namespace quarnel::lan
