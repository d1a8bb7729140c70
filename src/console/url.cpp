// The URL a request is passed on to: the console origin with the request's path and query, read
// back as libcurl reads it to make sure it names the console and nothing else.
#include "console/internal/url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "console/internal/curl_url.h"

namespace quarnel::console {

namespace {

using URL = std::unique_ptr<CURLU, FreeURL>;

// A URL read as the transfer reads it; none when libcurl cannot read it.
std::optional<URL> read(const std::string& text) {
  URL u(curl_url());
  if (u == nullptr ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return u;
}

// One part of a URL; none when it has none. The port is the scheme's default when none is
// written.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  const unsigned flags = which == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool sameServer(CURLU* a, CURLU* b) {
  for (const CURLUPart which : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    const std::optional<std::string> x = part(a, which);
    if (!x || x != part(b, which)) return false;
  }
  return !part(b, CURLUPART_USER) && !part(b, CURLUPART_PASSWORD) && !part(b, CURLUPART_OPTIONS);
}

}  // namespace

base::Result<std::string> ConsoleURL(const Target& target, const TargetParts& parts) {
  const base::Error not_a_path("the request names more than a path on the console");
  if (!parts.path.starts_with('/')) return not_a_path;
  const std::optional<URL> origin = read(target.Text() + "/");
  if (!origin) return base::Error("the console address cannot be read as a URL");
  // Written out rather than set part by part: libcurl's setters would rewrite the escapes of
  // the path and query, which go to the console exactly as they came.
  std::string text = target.Text() + parts.path;
  if (parts.has_query_mark) text += "?" + parts.query;
  // Read as the transfer will read it, it must name the console and nothing else.
  const std::optional<URL> built = read(text);
  if (!built || !sameServer(origin->get(), built->get())) return not_a_path;
  const std::optional<std::string> path = part(built->get(), CURLUPART_PATH);
  if (!path || !path->starts_with('/')) return not_a_path;
  return text;
}

}  // namespace quarnel::console
