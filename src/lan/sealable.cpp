// Which paths may travel in a sealed session, and the check that a sealed path is written in its
// one exact escaping.
#include "lan/internal/sealable.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace quarnel::lan {

namespace {

constexpr std::array<std::string_view, 9> kSealable = {
    "/lan/v1/hello",   "/lan/v1/realtime-token", "/lan/v1/changed",
    "/lan/v1/status",  "/lan/v1/documents",      "/lan/v1/number",
    "/lan/v1/intents", "/lan/v1/receipt",        "/lan/v1/print"};
constexpr std::string_view kPrintOne = "/lan/v1/print/";

bool kept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool sealableCall(std::string_view path) {
  for (std::string_view p : kSealable) {
    if (path == p) return true;
  }
  if (!path.starts_with(kPrintOne)) return false;
  const std::string_view key = path.substr(kPrintOne.size());
  return !key.empty() && key.find('/') == std::string_view::npos;
}

// No empty segment, and none that is or begins with a dot.
bool segmentsPlain(std::string_view path) {
  return path.find("/.") == std::string_view::npos && path.find("//") == std::string_view::npos;
}

}  // namespace

std::string escapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Sealing sealingOf(std::string_view path) {
  if (!path.starts_with("/") || path.starts_with("//") ||
      path.find_first_of("#\\") != std::string_view::npos) {
    return Sealing::kNotSealable;
  }
  auto url = boost::urls::parse_origin_form(path);
  if (!url || url->has_scheme() || url->has_authority() || url->has_userinfo()) {
    return Sealing::kNotSealable;
  }
  const std::string_view sent = url->encoded_path();
  if (!segmentsPlain(sent)) return Sealing::kNotSealable;
  // Decoded and written again, each segment must come out as sent: "%2F", "%41" or "%2f"
  // would make two spellings of one call.
  const std::string decoded = url->path();
  std::string again;
  std::size_t at = 0;
  while (at <= decoded.size()) {
    const std::size_t slash = std::min(decoded.find('/', at), decoded.size());
    again += escapeSegment(std::string_view(decoded).substr(at, slash - at));
    if (slash < decoded.size()) again += '/';
    at = slash + 1;
  }
  // A call that no spelling makes sealable, such as the key ".." written "%2E%2E", is not one
  // misspelt.
  if (!sealableCall(decoded) || !segmentsPlain(again)) return Sealing::kNotSealable;
  return again == sent ? Sealing::kSealable : Sealing::kMisspelt;
}

}  // namespace quarnel::lan
