// The rule a page's key follows: valid UTF-8 without white space at its ends or control characters,
// and at most so many characters.
#include "lan/page_key.h"

#include <cstddef>

#include "base/trim_space.h"
#include "base/utf8.h"

namespace quarnel::lan {

namespace {

constexpr std::size_t kMaxKeyChars = 200;

}  // namespace

bool GoodPageKey(std::string_view key) {
  if (key.empty() || !base::ValidUtf8(key) || base::TrimSpace(key).size() != key.size()) {
    return false;
  }
  std::size_t chars = 0;
  for (std::string_view rest = key; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (r.rune < 0x20 || r.rune == 0x7f || ++chars > kMaxKeyChars) return false;
    rest.remove_prefix(r.width);
  }
  return true;
}

}  // namespace quarnel::lan
