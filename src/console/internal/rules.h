// The rules that decide what of the console is kept on this PC and which kept copy a request
// can take. Pure functions over header values, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace quarnel::console {

// The encodings a copy may be kept in, in their order of preference; the unencoded body ("")
// ranks after them.
inline constexpr std::string_view kKeptEncodings[] = {"br", "zstd", "gzip", "deflate"};
bool KnownEncoding(std::string_view encoding);

// A request target split as it came: "/a/b?x=1" is path "/a/b", query "x=1" with its mark.
struct TargetParts {
  std::string path;
  std::string query;
  bool has_query_mark = false;
};
TargetParts SplitTarget(std::string_view target);

// Every value split at ",", each item trimmed and lower-cased, empty items dropped.
std::vector<std::string> Listed(const std::vector<std::string>& values);

// Whether the path (cleaned as an absolute path) is one of the console's live calls, which are
// never kept nor served from copies.
bool Live(std::string_view path);

// Whether a request's answer may be kept: a GET of a path that is not live, without a query,
// credentials, a range, or a cross-site fetch.
bool Keepable(std::string_view method, const TargetParts& target, const http::Headers& headers);

// Whether an answer is worth keeping, given the limit on one kept body.
bool WorthKeeping(int status, const http::Headers& headers, std::int64_t entry_limit);

// Whether the request is a page's navigation: some Accept value names "text/html".
bool Navigation(const http::Headers& headers);

// The kept encodings the request accepts, in the order of preference, then "" (unencoded).
std::vector<std::string> Readable(const http::Headers& headers);

// The kept file's name of a console key and a content encoding ("" for none): 40 hexadecimal
// digits and ".kept".
std::string FileName(std::string_view key, std::string_view encoding);

// Whether the media type of a Content-Type is "text/html".
bool IsHtml(std::string_view content_type);

}  // namespace quarnel::console
