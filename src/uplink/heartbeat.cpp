// The heartbeat (how this bridge is, and the server's answer to it) and the report of the
// printers a search found.
#include "uplink/internal/heartbeat.h"

#include <utility>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/time_text.h"

namespace quarnel::uplink {
namespace {

// The server hears of this many siblings at most.
constexpr std::size_t kMaxPeersReported = 8;
constexpr base::Duration kFoundTimeout = std::chrono::seconds(10);

std::optional<std::int64_t> portOrNull(int port) {
  if (port < 1) return std::nullopt;
  return port;
}

std::string wholeSecondsUtc(base::WallTime t) {
  return base::FormatRfc3339Utc(t, base::Fraction::kNone);
}

}  // namespace

Heartbeat Heartbeats::body() {
  Heartbeat beat;
  beat.version = options_.version;
  beat.platform = options_.platform;
  if (hooks_.addresses) beat.addresses = hooks_.addresses();
  for (const auto& [id, health] : printers_.Health()) {
    beat.printers.push_back({id, health.reach, health.status.paper, health.status.cover});
  }
  if (hooks_.lan_ports || hooks_.peers != nullptr) {
    const ListenerPorts ports = hooks_.lan_ports ? hooks_.lan_ports() : ListenerPorts{};
    LANPorts lan;
    lan.http_port = portOrNull(ports.plain);
    lan.https_port = portOrNull(ports.encrypted);
    if (hooks_.lan_root) {
      const Bytes root = hooks_.lan_root();
      if (!root.empty()) lan.root_certificate = base::Base64Encode(root, base::Base64::kStd);
    }
    lan.peer_port = portOrNull(hooks_.peers != nullptr ? hooks_.peers->Port() : 0);
    if (hooks_.public_name_held) {
      if (const auto held = hooks_.public_name_held()) {
        lan.public_name = PublicNameReport{held->label, wholeSecondsUtc(held->not_after)};
      }
    }
    beat.lan = std::move(lan);
  }
  if (hooks_.peers != nullptr) {
    std::vector<PeerReport> peers;
    for (const PeerHeard& heard : hooks_.peers->Report()) {
      if (peers.size() == kMaxPeersReported) break;
      PeerReport report{heard.id, heard.heard, ""};
      if (!base::IsZero(heard.last_heard)) report.last_heard_at = wholeSecondsUtc(heard.last_heard);
      peers.push_back(std::move(report));
    }
    beat.peers = std::move(peers);
  }
  return beat;
}

base::Status Heartbeats::BeatIfDue(const base::Context& ctx, base::SteadyTime now) {
  const bool asked = asked_.exchange(false);
  if (!asked && now < next_) return {};
  const base::Status beaten = beat(ctx);
  if (beaten.Ok()) {
    next_ = now + options_.heartbeat_every;
  } else if (asked) {
    asked_.store(true);
  }
  return beaten;
}

base::Status Heartbeats::beat(const base::Context& ctx) {
  const Heartbeat sent = body();
  QUARNEL_ASSIGN_OR_RETURN(const HeartbeatAnswer answer,
                           calls_.Run(ctx, [&](const std::string& access) {
                             return calls_.Server().heartbeat(ctx, access, sent);
                           }));
  if (answer.discover && hooks_.finder != nullptr) hooks_.finder->Ask();
  if (!answer.update) {
    if (hooks_.on_no_update) hooks_.on_no_update();
    return {};
  }
  // Without the launcher nothing can take an offer, so it is not looked at.
  if (!hooks_.on_update) return {};
  auto manifest = base::Base64Decode(answer.update->manifest, base::Base64::kStd);
  auto signature = base::Base64Decode(answer.update->signature, base::Base64::kStd);
  if (!manifest.Ok() || !signature.Ok()) {
    log_.Warn("the server offered an update that cannot be read");
    return {};
  }
  hooks_.on_update(*manifest, *signature);
  return {};
}

void Heartbeats::TellFound(const base::Context& ctx) {
  if (hooks_.finder == nullptr) return;
  const Found found = hooks_.finder->Latest();
  // A result is told apart by its time, not ordered by it: the searcher dates it on the wall
  // clock, so one made after the clock was set back is dated before the one offered last.
  if (base::IsZero(found.at) || found.at == found_settled_) return;

  base::JsonWriter w;
  w.BeginObject().Key("printers").BeginArray();
  for (const auto& printer : found.printers) w.Raw(printer);
  w.EndArray().EndObject();
  const std::string body = w.Take();

  const base::Context limited = ctx.WithTimeout(kFoundTimeout);
  const base::Status told = calls_.Run(limited, [&](const std::string& access) {
    return calls_.Server().call(limited, "POST", std::string(kAPIPrefix) + "found", bearer(access),
                                body);
  });
  // A call that the bridge's end cut off is no failure, and the server did not answer it: the
  // result stays to be offered, should this uplink run again (a new start searches anew). Its
  // own time limit running out is a failure as any other.
  if (!told.Ok() && ctx.EndedBy(told.Err())) return;
  // Each search result is offered once, however the server answers.
  found_settled_ = found.at;
  if (told.Ok()) {
    found_unknown_ = false;
    log_.Info("told the server what printers were found",
              {{"count", static_cast<std::uint64_t>(found.printers.size())}});
    return;
  }
  const Refused* refused = base::As<Refused>(told.Err());
  if (refused != nullptr && refused->status == 404) {
    if (found_unknown_) return;
    found_unknown_ = true;
    log_.Info("the server does not take found printers yet; `quarnel found` shows them on this PC");
    return;
  }
  log_.Warn("could not tell the server what printers were found; the next search is offered again",
            {{"error", told.Err()}});
}

}  // namespace quarnel::uplink
