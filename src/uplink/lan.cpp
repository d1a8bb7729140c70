// The server's settings for the pages read back from the store (the secret opened, the origins and
// the grant's length), and the settings that keep them.
#include "uplink/lan.h"

#include <charconv>
#include <string>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "secret/secret.h"
#include "uplink/internal/wire.h"

namespace quarnel::uplink {
namespace {

// An optional sign ("+" or "-") and decimal digits that fit in 64 bits; anything else, blanks
// included, is no number.
std::optional<std::int64_t> decimal(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. A lone "+"
  // leaves nothing to parse and fails below.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would lose its plus and then be read as -5.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end must be reached too: from_chars stops without an error at the first character that is
  // no digit, so "900s" would otherwise give 900.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

base::Result<LAN> LoadLAN(const base::Context& ctx, store::Settings& settings) {
  LAN lan;
  QUARNEL_ASSIGN_OR_RETURN(const auto secret, settings.Setting(ctx, kLANSecretKey));
  // A missing key and an empty value both mean no secret. The empty value is what lanSettings
  // writes for one, and it was never sealed, so it must not reach Open.
  if (secret && !secret->empty()) {
    auto opened = secret::Open(*secret);
    if (!opened.Ok()) {
      return base::Wrap(opened.Err(), "the stored LAN secret cannot be opened on this machine");
    }
    lan.secret = asText(*opened);
  }
  QUARNEL_ASSIGN_OR_RETURN(const auto origins, settings.Setting(ctx, kLANOriginsKey));
  if (origins && !origins->empty()) {
    // Stays Ok for a JSON null, which leaves the origins empty. A parse failure and a value of the
    // wrong shape both land here and share one message below.
    base::Status read;
    if (auto value = base::ParseJson(asText(*origins)); !value.Ok()) {
      read = value.Err();
    } else if (!value->is_null()) {
      read = wire::texts(*value, kLANOriginsKey, lan.origins);
    }
    if (!read.Ok()) {
      return base::Wrap(read.Err(), "the stored console addresses cannot be read");
    }
  }
  QUARNEL_ASSIGN_OR_RETURN(const auto grant, settings.Setting(ctx, kLANGrantSecondsKey));
  if (grant) {
    // Unlike the secret and the origins, an unreadable number does not fail the load.
    lan.grant_seconds = decimal(asText(*grant)).value_or(0);
  }
  return lan;
}

base::Result<SettingsMap> lanSettings(const LAN& lan) {
  SettingsMap values;
  Bytes sealed;
  if (!lan.secret.empty()) {
    QUARNEL_ASSIGN_OR_RETURN(sealed, secret::Seal(Bytes(lan.secret.begin(), lan.secret.end())));
  }
  // The key is set even when the value is empty, so storing the map also replaces a secret kept
  // earlier.
  values[kLANSecretKey] = std::move(sealed);
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& origin : lan.origins) w.String(origin);
  w.EndArray();
  const std::string origins = w.Take();
  values[kLANOriginsKey] = Bytes(origins.begin(), origins.end());
  const std::string grant = std::to_string(lan.grant_seconds);
  values[kLANGrantSecondsKey] = Bytes(grant.begin(), grant.end());
  return values;
}

}  // namespace quarnel::uplink
