#include "pages/peers_wiring.h"

#include <fmt/format.h>

#include "base/time_text.h"
#include "peers/sibling.h"
#include "printers/health.h"

namespace quarnel::pages {

PeerPort listenPeers() {
  base::Result<http::PortSetting> setting = peers::PortSetting();
  if (!setting.Ok()) return {.reason = setting.Err().Text()};
  if (!setting->on) return {.reason = "switched off with QUARNEL_PEER_PORT=off"};
  base::Result<peers::PeerSockets> opened = peers::Listen(setting->port);
  if (!opened.Ok()) {
    return {.reason = fmt::format("port {} could not be opened: {}", setting->port,
                                  opened.Err().Text())};
  }
  return {.tcp = std::move(opened->tcp), .udp = std::move(opened->udp)};
}

std::vector<uplink::PeerHeard> UplinkPeers::Report() {
  std::vector<uplink::PeerHeard> out;
  for (const peers::Heard& h : node_.Report()) out.push_back({h.id, h.heard, h.last_heard});
  return out;
}

uplink::SiblingList UplinkPeers::Parse(std::string_view raw, std::string_view bridge_id) {
  peers::ParsedSiblings parsed = peers::Parse(raw, bridge_id);
  return {.json = peers::WriteSiblings(parsed.siblings),
          .problems = std::move(parsed.problems),
          .listed = parsed.listed};
}

base::Result<std::size_t> UplinkPeers::Take(std::string_view json) {
  QUARNEL_ASSIGN_OR_RETURN(std::vector<peers::Sibling> siblings, peers::ReadSiblings(json));
  node_.SetSiblings(siblings);
  return node_.SiblingIDs().size();
}

std::optional<SiblingNode> startPeers(PeersInputs in, uplink::UplinkHooks& hooks) {
  printers::Manager* manager = &in.manager;
  peers::Config config{
      .bridge_id = in.identity.bridge_id,
      .name = in.identity.name,
      .key = in.identity.private_key,
      .store = &in.store,
      .settings = &in.settings,
      .printers = [manager] { return ownPrinters(*manager); },
      // Neither ends with the core: the manager's own stop ends what they start.
      .wake =
          [manager](const std::string& printer_id) {
            manager->Wake(base::Context::Background(), printer_id);
          },
      .borrow =
          [manager](const std::vector<printers::Config>& list,
                    const std::set<std::string>& standing_in) {
            manager->Borrow(base::Context::Background(), list, standing_in);
          },
      // The pages' side sets it once its hub runs.
      .copied = {},
      .changed = std::move(in.changed),
      .addresses = std::move(in.addresses),
      .log = in.log,
  };
  base::Result<std::unique_ptr<peers::Node>> made =
      peers::Node::New(std::move(config), std::move(in.options));
  if (!made.Ok()) {
    in.log.Error("this bridge cannot take part among the shop's other bridges; it prints all the same",
                 {{"error", made.Err()}});
    return std::nullopt;
  }
  SiblingNode s{.node = std::move(made).Value(), .uplink = nullptr};

  PeerPort port = in.listen ? in.listen() : PeerPort{};
  s.node->Open(std::move(port.tcp), std::move(port.udp), port.reason);
  if (const peers::ListeningState l = s.node->Listening(); !l.reason.empty()) {
    in.log.Warn(
        "the bridge is not listening for the shop's other bridges; they stand in for it when it "
        "is needed, and it prints all the same",
        {{"reason", l.reason}});
  } else {
    in.log.Info("the bridge is listening for the shop's other bridges",
                {{"port", s.node->Port()}});
  }

  s.uplink = std::make_unique<UplinkPeers>(*s.node);
  hooks.peers = s.uplink.get();
  hooks.siblings = s.uplink.get();
  return s;
}

std::vector<std::string> ownPrinters(const printers::Manager& manager) {
  std::vector<std::string> ids;
  for (const auto& [id, health] : manager.Health()) ids.push_back(id);
  return ids;  // a std::map's keys come in ascending byte order already
}

std::optional<base::JsonPart> peersStatus(peers::Node* node, const printers::Manager& manager) {
  if (node == nullptr) return std::nullopt;
  return [listening = node->Listening(), report = node->Report(),
          borrowed = manager.Borrowed()](base::JsonWriter& w) {
    w.BeginObject();
    if (listening.port != 0) w.Key("listening").Int(listening.port);
    if (!listening.reason.empty()) w.Key("notListening").String(listening.reason);
    w.Key("siblings").BeginArray();
    for (const peers::Heard& h : report) peers::WriteHeard(w, h);
    w.EndArray();
    w.Key("standingIn").BeginArray();
    for (const peers::Heard& h : report) {
      if (h.standing_in) w.String(h.name);
    }
    w.EndArray();
    if (!borrowed.empty()) {
      w.Key("printers").BeginObject();
      for (const auto& [id, health] : borrowed) {
        w.Key(id);
        printers::WriteHealth(w, health);
      }
      w.EndObject();
    }
    w.EndObject();
  };
}

LanPeers lanPeersOf(const std::vector<peers::Heard>& report) {
  LanPeers out;
  for (const peers::Heard& h : report) {
    lan::PeerState p{.id = h.id, .name = h.name, .heard = h.heard, .last_heard_at = {}};
    if (!base::IsZero(h.last_heard)) {
      p.last_heard_at = base::FormatRfc3339Utc(h.last_heard, base::Fraction::kNone);
    }
    out.peers.push_back(std::move(p));
    if (h.standing_in) out.standing_in_for.push_back(h.id);
  }
  return out;
}

LanPeers lanPeers(peers::Node* node) {
  if (node == nullptr) return {};
  return lanPeersOf(node->Report());
}

}  // namespace quarnel::pages
