// Answering a kept copy's conditional requests and byte ranges: entity tag lists, HTTP dates and
// the Range header read against the copy's size.
#include "console/internal/conditional.h"

#include <charconv>
#include <optional>
#include <vector>

#include "base/time_text.h"
#include "console/internal/text.h"

namespace quarnel::console {

namespace {

// The entity tags of a list such as `"a", W/"b"`; "*" is one item of its own.
std::vector<std::string> tagsOf(std::string_view list) {
  std::vector<std::string> tags;
  std::size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && (list[at] == ' ' || list[at] == '\t' || list[at] == ',')) ++at;
    if (at >= list.size()) break;
    if (list[at] == '*') {
      tags.emplace_back("*");
      ++at;
      continue;
    }
    std::size_t begin = at;
    // `begin` stays before the "W/", so the stored tag keeps its weak mark for the comparisons.
    if (list.substr(at, 2) == "W/") at += 2;
    // A malformed item ends the reading, but the tags found before it still count.
    if (at >= list.size() || list[at] != '"') break;
    const std::size_t close = list.find('"', at + 1);
    if (close == std::string_view::npos) break;
    tags.emplace_back(list.substr(begin, close + 1 - begin));
    at = close + 1;
  }
  return tags;
}

std::string_view opaque(std::string_view tag) {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

// Strong comparison: a weak tag on either side never matches, even when the quoted parts are
// equal.
bool strongMatch(std::string_view list, std::string_view etag) {
  if (etag.empty() || etag.starts_with("W/")) return false;
  for (const std::string& tag : tagsOf(list)) {
    if (tag == "*" || (!tag.starts_with("W/") && tag == etag)) return true;
  }
  return false;
}

// Weak comparison drops "W/" from both sides, so W/"a" matches "a".
bool weakMatch(std::string_view list, std::string_view etag) {
  for (const std::string& tag : tagsOf(list)) {
    if (tag == "*" && !etag.empty()) return true;
    if (!etag.empty() && opaque(tag) == opaque(etag)) return true;
  }
  return false;
}

// An absent or unreadable date gives nullopt, and Decide then skips the condition that needed it.
std::optional<base::WallTime> dateOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  base::Result<base::WallTime> t = base::ParseHttpDate(TrimSpace(text));
  if (!t.Ok()) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*t);
}

std::optional<std::int64_t> number(std::string_view s) {
  s = TrimSpace(s);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text has to be one number. Trailing characters, a negative value or an overflow all
  // give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

struct Span {
  std::int64_t start;
  std::int64_t length;
};
enum class Ranges { kNone, kOne, kMany, kUnsatisfiable };

// Reads "bytes=a-b, c-, -n" against a body of `size` bytes.
Ranges parseRanges(std::string_view header, std::int64_t size, Span& one) {
  // `one` is written only when the result is kOne. A syntax error anywhere gives kNone for the
  // whole header, while an item that merely lies outside the body is dropped and the others still
  // count.
  header = TrimSpace(header);
  if (!header.starts_with("bytes=")) return Ranges::kNone;
  std::vector<Span> spans;
  bool any = false;
  std::string_view rest = header.substr(6);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) return Ranges::kNone;
    const std::string_view first = TrimSpace(item.substr(0, dash));
    const std::string_view last = TrimSpace(item.substr(dash + 1));
    // Set before the item is judged, so that a header whose items all fall outside the body ends
    // as kUnsatisfiable and one without items, such as "bytes=,", as kNone.
    any = true;
    if (first.empty()) {  // the last n bytes
      const std::optional<std::int64_t> n = number(last);
      if (!n) return Ranges::kNone;
      if (*n == 0 || size == 0) continue;
      // With a size of 1000, "-200" gives start 800 and length 200; "-5000" is cut to the whole
      // body.
      const std::int64_t take = std::min(*n, size);
      spans.push_back({size - take, take});
      continue;
    }
    const std::optional<std::int64_t> from = number(first);
    if (!from) return Ranges::kNone;
    std::int64_t to = size - 1;
    if (!last.empty()) {
      const std::optional<std::int64_t> end = number(last);
      // Compared before the end is clamped, so "5000-6000" of 1000 bytes counts as unsatisfiable
      // and not as malformed.
      if (!end || *end < *from) return Ranges::kNone;
      to = std::min(*end, size - 1);
    }
    // Has to come before the length is computed, which would not be positive for a start past the
    // end.
    if (*from >= size) continue;  // unsatisfiable on its own
    spans.push_back({*from, to - *from + 1});
  }
  if (!any) return Ranges::kNone;
  if (spans.empty()) return Ranges::kUnsatisfiable;
  if (spans.size() > 1) return Ranges::kMany;
  one = spans.front();
  return Ranges::kOne;
}

}  // namespace

// The order of the checks decides the answer: If-Match or If-Unmodified-Since first, then
// If-None-Match or If-Modified-Since, and the range last. In each pair the date header is read
// only when the tag header is absent. When nothing refuses the request and no range applies, the
// decision covers the full size with its default status.
Decision Decide(std::string_view method, const http::Headers& req, const Representation& r) {
  const std::optional<base::WallTime> modified = dateOf(r.last_modified);
  const bool get_or_head = method == "GET" || method == "HEAD";
  Decision d;
  d.length = r.size;
  // Changes the shared `d`, so a field set earlier, such as the content range of a 416, stays in
  // the answer.
  const auto refuse = [&](int status) {
    d.status = status;
    d.length = 0;
    return d;
  };

  if (req.Has("If-Match")) {
    if (!strongMatch(req.Get("If-Match"), r.etag)) return refuse(412);
  } else if (const auto since = dateOf(req.Get("If-Unmodified-Since")); since && modified) {
    if (*modified > *since) return refuse(412);
  }
  if (req.Has("If-None-Match")) {
    // A match means that a reader's copy is still current, hence 304; for other methods the
    // precondition has failed, hence 412.
    if (weakMatch(req.Get("If-None-Match"), r.etag)) return refuse(get_or_head ? 304 : 412);
  } else if (get_or_head) {
    if (const auto since = dateOf(req.Get("If-Modified-Since")); since && modified) {
      if (*modified <= *since) return refuse(304);
    }
  }

  if (!req.Has("Range") || !get_or_head) return d;
  if (req.Has("If-Range")) {
    const std::string& cond = req.Get("If-Range");
    const std::optional<base::WallTime> at = dateOf(cond);
    // A date in If-Range must equal the modification time exactly; a later one does not count as
    // current. On a mismatch the range is ignored and the full body is answered.
    const bool current = at ? (modified && *modified == *at) : strongMatch(cond, r.etag);
    if (!current) return d;
  }
  Span one{};
  switch (parseRanges(req.Get("Range"), r.size, one)) {
    case Ranges::kNone:
    // Several satisfiable ranges are answered with the full body, as if no range had been asked
    // for.
    case Ranges::kMany:
      return d;
    case Ranges::kUnsatisfiable:
      d.content_range = "bytes */" + std::to_string(r.size);
      return refuse(416);
    case Ranges::kOne:
      d.status = 206;
      d.start = one.start;
      d.length = one.length;
      // The last position is inclusive: "bytes=500-" of 1000 bytes has start 500 and length 500,
      // giving "bytes 500-999/1000".
      d.content_range = "bytes " + std::to_string(one.start) + "-" +
                        std::to_string(one.start + one.length - 1) + "/" + std::to_string(r.size);
      return d;
  }
  return d;
}

}  // namespace quarnel::console
