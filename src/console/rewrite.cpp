// Rewriting Location, Set-Cookie and Referer so that a page passed through the bridge stays tied to
// the bridge's address rather than the console's.
#include "console/internal/rewrite.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "console/internal/text.h"
#include "http/headers.h"

namespace quarnel::console {

// Lower-cases the host and cuts the port when it is the scheme's default, so that two spellings of
// one server compare equal: under https "SHOP.example:443" becomes "shop.example", while ":8443"
// stays. The scheme is compared as it stands and has to arrive in lower case.
std::string HostKey(std::string_view scheme, std::string_view host) {
  std::string key = Lower(host);
  const std::size_t colon = key.rfind(':');
  // An IPv6 host without a port has its colons inside the brackets.
  if (colon == std::string::npos || key.find(']', colon) != std::string::npos) return key;
  const std::string_view port = std::string_view(key).substr(colon + 1);
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) {
    key.resize(colon);
  }
  return key;
}

std::string RewriteLocation(std::string_view location, const Target& target) {
  auto parsed = boost::urls::parse_uri_reference(location);
  if (!parsed) return std::string(location);
  const boost::urls::url_view& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return std::string(location);
  // A reference such as "//shop.example/x" names a host but no scheme, and takes the console's.
  const std::string scheme = url.has_scheme() ? Lower(url.scheme()) : target.scheme;
  if (scheme != target.scheme ||
      HostKey(scheme, url.encoded_host_and_port()) != HostKey(target.scheme, target.host)) {
    return std::string(location);
  }
  // The leading slashes are all cut and a single one is put back. Left as "//double", the answer
  // would be read by a browser as a host named double.
  std::string_view path = url.encoded_path();
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out = "/" + std::string(path);
  if (!url.encoded_query().empty()) out += "?" + std::string(url.encoded_query());
  if (!url.encoded_fragment().empty()) out += "#" + std::string(url.encoded_fragment());
  return out;
}

std::string RewriteCookie(std::string_view set_cookie) {
  std::string out;
  std::size_t at = 0;
  bool first = true;
  // The bound includes size(), so the empty part after a trailing ';' is visited too and "a=1;"
  // comes out unchanged.
  while (at <= set_cookie.size()) {
    std::size_t semi = set_cookie.find(';', at);
    if (semi == std::string_view::npos) semi = set_cookie.size();
    const std::string_view part = set_cookie.substr(at, semi - at);
    const std::string_view name = TrimSpace(part.substr(0, part.find('=')));
    // The first part is the cookie's own name and value, so it is kept whatever the name is.
    if (first || !http::EqualFold(name, "domain")) {
      if (!first) out += ';';
      out.append(part);
    }
    first = false;
    at = semi + 1;
  }
  return out;
}

std::string RewriteReferer(std::string_view referer, std::string_view own, const Target& target) {
  if (!HasPrefixFold(referer, own)) return std::string(referer);
  const std::string_view rest = referer.substr(own.size());
  // The match has to end where the origin ends. With `own` ending in ":47612", a referer at
  // ":476123" shares the prefix but leaves "3/", and is returned as it came.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::string(referer);
  }
  return target.Text() + std::string(rest);
}

}  // namespace quarnel::console
