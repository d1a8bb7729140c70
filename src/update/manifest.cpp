// Checking an update offer: the Ed25519 signature over the manifest's bytes, the manifest read, the
// shape of a version, and one platform's build picked and checked.
#include "update/manifest.h"

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

#include "base/base64.h"
#include "base/json_read.h"
#include "base/quote.h"
#include "crypto/ed25519.h"

namespace quarnel::update {
namespace {

namespace json = boost::json;

// ASCII ranges are compared directly, so the answer doesn't depend on the locale, and a byte above
// 127 is simply not a digit.
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Plain Ed25519 (RFC 8032, no pre-hash, no context).
bool signatureMatches(const base::Bytes& key, const base::Bytes& message,
                      const base::Bytes& signature) {
  const base::Result<crypto::KeyPtr> pkey = crypto::Ed25519PublicKey(key);
  // A key that will not load gives the same false as a wrong signature, so Verify reports both as
  // a signature that does not match.
  if (!pkey.Ok()) return false;
  return crypto::VerifyEd25519(
      pkey->get(), std::string_view(reinterpret_cast<const char*>(message.data()), message.size()),
      signature);
}

// A member that is missing or null keeps the zero value; one of another type is an error.
base::Status readText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return base::OkStatus();
  if (!v->is_string()) return base::Error("\"" + std::string(key) + "\" is not a text");
  out = std::string(v->get_string());
  return base::OkStatus();
}

base::Status readSize(const json::object& o, std::int64_t& out) {
  const json::value* v = o.if_contains("size");
  if (v == nullptr || v->is_null()) return base::OkStatus();
  // A JSON integer that fits in 64 signed bits arrives as int64. 1.5 is held as a double and
  // 9223372036854775808 as an unsigned value, so both end in the error below.
  if (v->is_int64()) {
    out = v->get_int64();
    return base::OkStatus();
  }
  return base::Error("\"size\" is not a 64-bit integer");
}

// Checks only JSON types and ignores members it does not know. Missing values stay empty or zero
// here; VersionShaped and For refuse them later, so a manifest returned from here is not yet a
// usable offer.
base::Result<Manifest> readManifest(std::string_view text) {
  QUARNEL_ASSIGN_OR_RETURN(const json::value doc, base::ParseJson(text));
  if (!doc.is_object()) return base::Error("the manifest is not a JSON object");
  const json::object& o = doc.get_object();
  Manifest m;
  QUARNEL_RETURN_IF_ERROR(readText(o, "version", m.version));
  const json::value* artifacts = o.if_contains("artifacts");
  if (artifacts == nullptr || artifacts->is_null()) return m;
  if (!artifacts->is_object()) return base::Error("\"artifacts\" is not an object");
  for (const auto& [platform, value] : artifacts->get_object()) {
    if (value.is_null()) {
      // A null build keeps its platform key with an empty url, so For answers that the address is
      // not a URL, not that there is no build.
      m.artifacts[std::string(platform)] = Artifact{};
      continue;
    }
    if (!value.is_object()) return base::Error("an artifact is not an object");
    const json::object& a = value.get_object();
    Artifact artifact;
    QUARNEL_RETURN_IF_ERROR(readText(a, "url", artifact.url));
    QUARNEL_RETURN_IF_ERROR(readText(a, "sha256", artifact.sha256));
    QUARNEL_RETURN_IF_ERROR(readSize(a, artifact.size));
    m.artifacts[std::string(platform)] = std::move(artifact);
  }
  return m;
}

bool lowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return digit(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Walks the text once with `i`. For "0.6.0-beta.1" the loop stops at i = 5, on the "-", and the
// suffix test starts at 6. Stage hands the accepted text to Executable to get a file path, so keep
// "/" out of the allowed characters.
bool VersionShaped(std::string_view version) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= version.size() || version[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < version.size() && digit(version[i])) ++i;
    // Each part needs at least one digit: "1..3" stops here on its second part.
    if (i == start) return false;
  }
  if (i == version.size()) return true;
  if (version[i] != '-' || i + 1 == version.size()) return false;
  return std::all_of(version.begin() + static_cast<std::ptrdiff_t>(i) + 1, version.end(),
                     [](char c) { return alnum(c) || c == '.'; });
}

base::Result<Manifest> Verify(const base::Bytes& manifest, const base::Bytes& signature,
                              std::string_view key) {
  if (key.empty()) return base::Error("this build has no update key and takes no updates");
  auto raw_key = base::Base64Decode(key, base::Base64::kStd);
  if (!raw_key.Ok() || raw_key->size() != 32) {
    return base::Error("the built-in update key is not an Ed25519 public key");
  }
  // The signature covers the raw bytes, so it is checked before parsing; JSON written out again
  // could differ in spacing or order.
  if (!signatureMatches(*raw_key, manifest, signature)) {
    return base::Error("the update manifest's signature does not match");
  }
  auto m = readManifest(
      std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
  if (!m.Ok()) return base::Wrap(m.Err(), "the update manifest cannot be read");
  // A manifest without a version arrives here with an empty one and is refused.
  if (!VersionShaped(m->version)) {
    return base::Error("the update manifest names a version of the wrong shape: " +
                       base::Quote(m->version));
  }
  return m;
}

base::Result<Artifact> Manifest::For(std::string_view platform) const {
  const std::string p(platform);
  const auto it = artifacts.find(p);
  if (it == artifacts.end()) return base::Error("version " + version + " has no build for " + p);
  const Artifact& a = it->second;
  const std::string context = "version " + version + ": the " + p + " build ";
  auto parsed = boost::urls::parse_uri(a.url);
  if (!parsed || parsed->encoded_host().empty()) {
    return base::Error("version " + version + ": the address of the " + p + " build is not a URL");
  }
  // Schemes ignore case, so "HTTPS" has to pass as "https".
  std::string scheme(parsed->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string host(parsed->encoded_host());
  const bool local = host == "127.0.0.1" || host == "localhost";
  if (scheme != "https" && !(scheme == "http" && local)) {
    return base::Error(context + "must be fetched over https");
  }
  // Sizes from 1 to 536870912 pass. This also catches a hash or size the manifest left out, since
  // those are still empty and 0.
  if (!lowerHex64(a.sha256) || a.size < 1 || a.size > kMaxArtifactSize) {
    return base::Error(context + "has no usable hash or size");
  }
  return a;
}

}  // namespace quarnel::update
