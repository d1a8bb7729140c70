// The cursor of a feed, as a reader sends it back in "since": the pages' feeds of documents and
// intents and the siblings' feeds of intents and numbers read it by this one rule, so that both
// doors take the same texts. A pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnel::lan {

// The revision that the text of "since" names: empty text is 0; otherwise it must be decimal
// digits alone, as this bridge writes a revision, of a number from 0 to the largest signed
// 64-bit one. None for any other text: a sign ("-0" and "+1" included), white space, a
// fraction, letters, a number out of range.
std::optional<std::int64_t> ReadCursor(std::string_view since);

}  // namespace quarnel::lan
