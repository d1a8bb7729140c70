#include "uplink/lan.h"

#include <charconv>
#include <string>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "secret/secret.h"
#include "uplink/internal/readers.h"
#include "uplink/internal/wire.h"
#include "uplink/lan_secret.h"

namespace quarnel::uplink {
namespace {

constexpr char kNoSecret[] = "it brings no secret of 32 bytes in base64";

// An optional sign ("+" or "-") and decimal digits that fit in 64 bits; anything else, blanks
// included, is no number.
std::optional<std::int64_t> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

bool usableSecret(std::string_view secret) { return LANKey(secret).has_value(); }

LAN readLAN(const boost::json::value& member) {
  LAN lan;
  auto object = wire::asObject(member, "lan");
  std::string secret;
  bool secret_given = false;
  std::vector<std::string> origins;
  bool origins_given = false;
  std::int64_t grant = 0;
  base::Status decoded = object.AsStatus();
  if (decoded.Ok()) {
    const wire::Members m(**object, "lan");
    secret_given = m.Get("secret") != nullptr;
    origins_given = m.Get("origins") != nullptr;
    decoded = m.Text("secret", secret);
    if (decoded.Ok()) decoded = m.Texts("origins", origins);
    if (decoded.Ok()) decoded = m.Whole("grantSeconds", grant);
  }
  if (!decoded.Ok()) {
    lan.problem = "it is not what the bridge expects: " + decoded.Text();
    return lan;
  }
  if (!secret_given || !usableSecret(secret)) {
    lan.problem = kNoSecret;
    return lan;
  }
  lan.secret = secret;
  lan.origins = std::move(origins);
  lan.origins_absent = !origins_given;
  lan.grant_seconds = grant;
  return lan;
}

LAN readLAN(std::string_view member) {
  auto value = base::ParseJson(member);
  if (!value.Ok()) {
    LAN lan;
    lan.problem = "it is not what the bridge expects: " + value.Err().Text();
    return lan;
  }
  return readLAN(*value);
}

base::Result<LAN> LoadLAN(const base::Context& ctx, Settings& settings) {
  LAN lan;
  QUARNEL_ASSIGN_OR_RETURN(const auto secret, settings.Setting(ctx, kLANSecretKey));
  if (secret && !secret->empty()) {
    auto opened = secret::Open(*secret);
    if (!opened.Ok()) {
      return base::Wrap(opened.Err(), "the stored LAN secret cannot be opened on this machine");
    }
    lan.secret = text(*opened);
  }
  QUARNEL_ASSIGN_OR_RETURN(const auto origins, settings.Setting(ctx, kLANOriginsKey));
  if (origins && !origins->empty()) {
    base::Status read;
    if (auto value = base::ParseJson(text(*origins)); !value.Ok()) {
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
    lan.grant_seconds = decimal(text(*grant)).value_or(0);
  }
  return lan;
}

base::Result<SettingsMap> lanSettings(const LAN& lan) {
  SettingsMap values;
  Bytes sealed;
  if (!lan.secret.empty()) {
    QUARNEL_ASSIGN_OR_RETURN(sealed, secret::Seal(Bytes(lan.secret.begin(), lan.secret.end())));
  }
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

void takeLAN(const base::Context& ctx, const std::optional<LAN>& member, LAN& held,
             LANSilence& silence, Settings* settings, const std::function<void(const LAN&)>& on_lan,
             const base::Logger& log) {
  constexpr char kAbsent[] = "absent";
  if (!member) {
    if (silence.said == kAbsent) return;
    silence.said = kAbsent;
    if (!held.secret.empty()) {
      log.Warn(
          "the server's answer has no settings for the shop's pages; the ones this bridge "
          "has stay");
    }
    return;
  }
  if (!member->problem.empty()) {
    if (member->problem == silence.said) return;
    silence.said = member->problem;
    log.Error(
        "the server's settings for the shop's pages cannot be read; the ones this bridge "
        "has stay",
        {{"problem", member->problem}});
    return;
  }
  silence.said.clear();
  LAN taken = *member;
  if (taken.origins_absent) {
    taken.origins = held.origins;
    taken.origins_absent = false;
  }
  if (taken.secret == held.secret && taken.grant_seconds == held.grant_seconds &&
      taken.origins == held.origins) {
    return;
  }
  if (settings != nullptr) {
    auto values = lanSettings(taken);
    base::Status stored = values.Ok() ? settings->SetSettings(ctx, *values) : values.AsStatus();
    if (!stored.Ok()) {
      if (!silence.unstored) {
        silence.unstored = true;
        log.Error(
            "the server's settings for the shop's pages could not be stored; they are "
            "used until the bridge restarts",
            {{"error", stored.Err()}});
      }
      if (on_lan) on_lan(taken);
      return;
    }
  }
  const bool replaced = !held.secret.empty() && held.secret != taken.secret;
  held = taken;
  silence.unstored = false;
  log.Info("the server's settings for the shop's pages were taken",
           {{"consoleAddresses", held.origins.size()}, {"secretReplaced", replaced}});
  if (on_lan) on_lan(held);
}

}  // namespace quarnel::uplink
