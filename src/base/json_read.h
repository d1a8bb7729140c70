// Reading JSON: Boost.JSON with the bridge's limits, and the raw spans of an object's members.
//
// Reading is strict RFC 8259 (no comments, no trailing commas, valid UTF-8 only) with nesting
// allowed to kJsonMaxDepth. Error texts say what is wrong and where (a byte offset), and never
// quote the input, which may hold secrets.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::base {

inline constexpr std::size_t kJsonMaxDepth = 10000;

// One JSON text, with nothing but white space around it.
Result<boost::json::value> ParseJson(std::string_view text);

// Whether the value is a JSON number that is a whole number within 64 bits (1.0 and 1e3 are
// not), and then that number in `out`.
bool WholeNumber(const boost::json::value& value, std::int64_t& out);

// The JSON text with the white space between its tokens removed and nothing else changed
// (member order, number forms and string escapes stay); an error when it is not valid JSON.
Result<std::string> CompactJson(std::string_view text);

// The text of one JSON string (with nothing but white space around it) with its escapes
// undone, as `ParseJson` reads it; none when `json` is not a JSON string.
std::optional<std::string> JsonStringText(std::string_view json);

// How a reader takes a "\u" escape of half a UTF-16 surrogate pair without its other half:
// refused, as Boost.JSON and every strict reader refuse it, or taken like any other escape, for
// a caller that looks at such escapes itself and answers them in its own words.
enum class LoneSurrogates { kRefused, kTaken };

// Whether the text is one JSON text as `ParseJson` reads it, lone surrogate escapes taken or
// not; its error when it is not. It keeps nothing of the text, so checking a large one costs no
// memory.
Status CheckJson(std::string_view text, LoneSurrogates halves = LoneSurrogates::kRefused);

// One top-level member of an object text: its key (unescaped) and the exact bytes of its
// value within the text (without the white space around it).
struct RawMember {
  std::string key;
  std::string_view value;
};

// Whether the text is JSON in its shape, whatever its strings hold: bytes that are not UTF-8 and
// "\u" escapes of half a surrogate pair are taken inside strings. For a text whose values are
// each read on their own (a sibling's page of rows): the spans `ScanCheckedObject` and
// `ScanCheckedArray` give of such a text are its values', and one value that is not JSON spoils
// none of the others. It copies the text only when the text holds such an escape.
Status CheckJsonShape(std::string_view text);

// The value of the "\u" escape at text[at] (its backslash): 0 to FFFF; -1 when there is none.
int JsonUnicodeEscape(std::string_view text, std::size_t at);

// A JSON string (its text from quote to quote) with what names no character dropped: bytes that
// are not UTF-8 and "\u" escapes of half a surrogate pair. Everything else, other escapes
// included, stays as it is, so that a JSON string comes back as one, and a valid one unchanged.
// For text that is kept whatever its sender put in it.
std::string DropInvalidInJsonString(std::string_view json);

// The first key that one object of the text holds twice, keys compared as read ("a" and
// "\u0061" are one key); none when no object repeats a key. For a text that is JSON as
// `ParseJson` reads it; one that is not gives none.
std::optional<std::string> RepeatedKey(std::string_view text);

// The members of an object text in the order they appear, repeated keys included. The spans
// point into `text`, which must outlive them. An error when the text is not valid JSON or not
// an object. A key holding a lone surrogate escape that was taken reads as U+FFFD there.
Result<std::vector<RawMember>> ScanObject(std::string_view text,
                                          LoneSurrogates halves = LoneSurrogates::kRefused);

// The exact bytes of each element of an array text, in order (spans into `text`, which must
// outlive them). An error when the text is not valid JSON or not an array.
Result<std::vector<std::string_view>> ScanArray(std::string_view text,
                                                LoneSurrogates halves = LoneSurrogates::kRefused);

// The same for a value within a text that `ScanObject` or `ScanArray` checked (one of the spans
// they gave, or a span within one of those), which is not checked again: reading nested values
// costs no second pass over them. Keys are read as with lone surrogate escapes refused. A text
// that was not checked is never read past its end, but may be taken although it is not JSON.
Result<std::vector<RawMember>> ScanCheckedObject(std::string_view value);
Result<std::vector<std::string_view>> ScanCheckedArray(std::string_view value);

// The value of the last member named `key` (as a JSON reader takes the last of repeated keys),
// or null when there is none.
const std::string_view* FindMember(const std::vector<RawMember>& members, std::string_view key);

}  // namespace quarnel::base
