// Reading and checking the console origin the server names.
#include "console/upstream.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "console/internal/text.h"

namespace quarnel::console {

base::Result<Target> Upstream(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return base::Error("the server has named no console address for this shop");
  // A reference may leave out the scheme, so "//shop.example" parses here and is refused below as
  // no origin rather than as unreadable.
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed) return base::Error("the console address the server named cannot be read");
  const boost::urls::url_view& url = *parsed;
  const base::Error not_origin(
      "the console address the server named is not an http or https origin");
  const std::string scheme = Lower(url.scheme());
  if (scheme != "http" && scheme != "https") return not_origin;
  if (!url.has_authority() || url.has_userinfo() || url.has_query() || url.has_fragment()) {
    return not_origin;
  }
  if (url.encoded_host().empty()) return not_origin;
  const std::string_view path = url.encoded_path();
  if (!path.empty() && path != "/") return not_origin;
  Target t;
  t.scheme = scheme;
  t.host = Lower(url.encoded_host_and_port());
  t.name = Lower(url.host_type() == boost::urls::host_type::ipv6
                     ? std::string_view(url.encoded_host_address())
                     : std::string_view(url.encoded_host()));
  if (url.has_port()) t.port = std::string(url.port());
  return t;
}

}  // namespace quarnel::console
