// The rule every page's key follows: an intent's idempotency key, a ticket's key, a receipt's
// key, and the same keys in a sibling's copies. A pure function; any thread.
#pragma once

#include <string_view>

namespace quarnel::lan {

// 1 to 200 characters of valid UTF-8, no white space at either end, nothing below U+0020 and
// no U+007F.
bool GoodPageKey(std::string_view key);

}  // namespace quarnel::lan
