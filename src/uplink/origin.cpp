// Checking and normalizing the server's base address, and escaping the path segments, form values
// and queries the API's routes build.
#include "uplink/origin.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/quote.h"
#include "base/trim_space.h"

namespace quarnel::uplink {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

bool loopbackHost(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return lower(url.encoded_host()) == "localhost";
    default:
      return false;
  }
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

base::Result<std::string> normalizeOrigin(std::string_view origin) {
  std::string text(base::TrimSpace(origin));
  if (text.find("://") == std::string::npos) {
    text = "https://" + text;
  }
  const base::Error refused(base::Quote(text) + " is not an http(s) address");
  std::string_view cut = text;
  while (!cut.empty() && cut.back() == '/') {
    cut.remove_suffix(1);
  }
  auto parsed = boost::urls::parse_uri(cut);
  if (!parsed) {
    return refused;
  }
  const boost::urls::url_view& url = *parsed;
  if (url.has_userinfo()) {
    // The address is stored and logged; a password in it must go nowhere.
    return base::Error("the server's address must not carry a user name or a password");
  }
  const std::string scheme = lower(url.scheme());
  if (url.encoded_host().empty() || url.has_query() || url.has_fragment()) {
    return refused;
  }
  if (scheme != "https" && !(scheme == "http" && loopbackHost(url))) {
    return refused;
  }
  return scheme + "://" + std::string(url.encoded_host_and_port()) +
         std::string(url.encoded_path());
}

std::string pathSegment(std::string_view value) {
  std::string out;
  const bool dots = value == "." || value == "..";
  for (unsigned char c : value) {
    if (unreserved(c) && !dots) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string formValue(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string query(std::vector<std::pair<std::string, std::string>> params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : params) {
    out += out.empty() ? '?' : '&';
    out += formValue(key);
    out += '=';
    out += formValue(value);
  }
  return out;
}

}  // namespace quarnel::uplink
