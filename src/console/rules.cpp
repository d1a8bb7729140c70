// What of the console may be kept and served from a copy: the request's target split and cleaned,
// the answers worth keeping, the encodings a browser reads, and the kept file's name.
#include "console/internal/rules.h"

#include <array>
#include <cstdlib>
#include <span>

#include "base/hex.h"
#include "console/internal/text.h"
#include "crypto/sha256.h"

namespace quarnel::console {

namespace {

// "/" in front, "." and ".." segments and doubled slashes resolved.
std::string cleanAbsolute(std::string_view path) {
  // The segments kept so far act as a stack. "/x/../api/y" pushes x, pops it, then pushes api and
  // y, giving "/api/y"; a ".." on an empty stack is dropped, so the path cannot climb above the
  // root.
  std::vector<std::string_view> segments;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(at, slash - at);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    at = slash + 1;
  }
  std::string out;
  for (std::string_view seg : segments) out.append("/").append(seg);
  return out.empty() ? "/" : out;
}

}  // namespace

// The comparison is exact, so "GZIP" is not known here; callers that want to ignore case lower the
// text first.
bool KnownEncoding(std::string_view encoding) {
  for (std::string_view known : kKeptEncodings) {
    if (encoding == known) return true;
  }
  return false;
}

// The mark is recorded apart from the query because "/app.js?" and "/app.js" both have an empty
// query, and Keepable tells them apart.
TargetParts SplitTarget(std::string_view target) {
  TargetParts parts;
  const std::size_t mark = target.find('?');
  parts.path = std::string(target.substr(0, mark));
  if (mark != std::string_view::npos) {
    parts.has_query_mark = true;
    parts.query = std::string(target.substr(mark + 1));
  }
  return parts;
}

// Joins repeated fields and comma lists into one list of trimmed, lower-case items: "max-age=60,
// Private" beside "public" gives three. Empty items are dropped, so ", ," gives none.
std::vector<std::string> Listed(const std::vector<std::string>& values) {
  std::vector<std::string> items;
  for (const std::string& value : values) {
    std::size_t at = 0;
    while (at <= value.size()) {
      std::size_t comma = value.find(',', at);
      if (comma == std::string::npos) comma = value.size();
      const std::string_view item = TrimSpace(std::string_view(value).substr(at, comma - at));
      if (!item.empty()) items.push_back(Lower(item));
      at = comma + 1;
    }
  }
  return items;
}

// The path is cleaned before it is compared, so "//api/x" and "api" count as live just as "/api"
// does.
bool Live(std::string_view path) {
  const std::string clean = cleanAbsolute(path);
  for (std::string_view prefix : {"/api", "/connection", "/emulation"}) {
    // A prefix has to end at a segment's end: "/api/orders" has '/' at index 4 and is live,
    // "/apis" has 's' there and is not.
    if (clean == prefix || (clean.starts_with(prefix) && clean.size() > prefix.size() &&
                            clean[prefix.size()] == '/')) {
      return true;
    }
  }
  return clean == "/admin" || clean == "/robots.txt" || clean == "/sitemap.xml";
}

// A request qualifies only if nothing in it could make the answer personal, partial or dependent
// on a query. The answer itself is judged later by WorthKeeping.
bool Keepable(std::string_view method, const TargetParts& target, const http::Headers& headers) {
  if (method != "GET" || Live(target.path)) return false;
  if (!target.query.empty() || target.has_query_mark) return false;
  if (headers.Has("Authorization") || headers.Has("Cookie") || headers.Has("Range")) return false;
  // A request without this field passes too, since an older browser or a plain client does not
  // send it.
  const std::string site = Lower(TrimSpace(headers.Get("Sec-Fetch-Site")));
  return site.empty() || site == "none" || site == "same-origin";
}

bool WorthKeeping(int status, const http::Headers& headers, std::int64_t entry_limit) {
  if (status != 200) return false;
  if (headers.Has("Content-Length")) {
    char* end = nullptr;
    const std::string& text = headers.Get("Content-Length");
    const long long declared = std::strtoll(text.c_str(), &end, 10);
    // Text that is no number is passed over here, and the body is still held to the limit as
    // Writing::write receives it. A number too large for the type is clamped to its maximum by
    // strtoll.
    if (end != text.c_str() && declared > entry_limit) return false;
  }
  if (headers.Has("Set-Cookie")) return false;
  for (const std::string& item : Listed(headers.Values("Cache-Control"))) {
    // Cutting at '=' catches the form with a field list, as in private="x".
    if (TrimSpace(std::string_view(item).substr(0, item.find('='))) == "private") return false;
  }
  for (const std::string& item : Listed(headers.Values("Vary"))) {
    if (item == "*" || item == "cookie" || item == "authorization") return false;
  }
  const std::string& encoding = headers.Get("Content-Encoding");
  return encoding.empty() || KnownEncoding(encoding);
}

bool Navigation(const http::Headers& headers) {
  for (const std::string& accept : headers.Values("Accept")) {
    if (Lower(accept).find("text/html") != std::string::npos) return true;
  }
  return false;
}

// Gives the encodings to look for, in the order of kKeptEncodings and not in the browser's: "gzip,
// br" gives br, gzip and then the empty string for an unencoded body.
std::vector<std::string> Readable(const http::Headers& headers) {
  std::vector<std::string> accepted;
  for (const std::string& item : Listed(headers.Values("Accept-Encoding"))) {
    const std::size_t semi = item.find(';');
    const std::string coding(TrimSpace(std::string_view(item).substr(0, semi)));
    bool refused = false;
    if (semi != std::string::npos) {
      std::string params;
      for (char c : item.substr(semi + 1)) {
        if (c != ' ') params += c;
      }
      if (const std::size_t q = params.find("q="); q != std::string::npos) {
        // For "q=0.5;x" the mark is at 0 and the next ';' at 5, so 5 - 0 - 2 = 3 characters are
        // taken, "0.5". Without a ';' the count wraps to a huge one and substr stops at the end.
        const std::string number = params.substr(q + 2, params.find(';', q) - q - 2);
        char* end = nullptr;
        const double weight = std::strtod(number.c_str(), &end);
        // Only a number read to its last character and equal to zero refuses the coding;
        // "q=nonsense" leaves it accepted.
        refused = end != number.c_str() && *end == '\0' && weight == 0;
      }
    }
    if (!refused) accepted.push_back(coding);
  }
  std::vector<std::string> out;
  for (std::string_view known : kKeptEncodings) {
    for (const std::string& coding : accepted) {
      if (coding == known) {
        out.emplace_back(known);
        break;
      }
    }
  }
  out.emplace_back();
  return out;
}

// The line feed keeps key and encoding apart in the hashed text. Twenty bytes of digest make 40
// hex digits before ".kept", the ending by which Store::scan knows a kept file.
std::string FileName(std::string_view key, std::string_view encoding) {
  std::string input(key);
  input.append("\n").append(encoding);
  const std::array<unsigned char, crypto::kSha256Size> digest = crypto::Sha256(input);
  return base::HexEncode(std::span<const std::uint8_t>(digest).first(20)) + ".kept";
}

// Parameters are cut first, so "Text/HTML; charset=utf-8" counts as HTML.
bool IsHtml(std::string_view content_type) {
  return Lower(TrimSpace(content_type.substr(0, content_type.find(';')))) == "text/html";
}

}  // namespace quarnel::console
