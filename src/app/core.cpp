// Building the core (the printer manager, the searcher, the fiscal keeper, the sibling node, the
// uplink and the pages' side) bound through their callbacks; its main task, its halt and its
// reports.
#include "app/internal/core.h"

#include "app/program.h"
#include "lan/store_roles.h"
#include "pages/peers_wiring.h"
#include "printers/health.h"
#include "printers/store_roles.h"
#include "uplink/addresses.h"

namespace quarnel::app {

Core::Core(CoreInputs in)
    : in_(std::move(in)),
      ctx_(base::Context::Background().WithCancel()),
      store_roles_(*in_.store),
      peers_store_(*in_.store),
      fiscal_store_(*in_.store) {}

base::Result<std::unique_ptr<Core>> Core::Start(CoreInputs in) {
  QUARNEL_ASSIGN_OR_RETURN(uplink::API api, uplink::NewAPI(in.identity.origin));
  std::unique_ptr<Core> c(new Core(std::move(in)));
  c->makePrinters();
  c->makeSearcher();
  uplink::UplinkHooks hooks = c->uplinkHooks();
  // The uplink keeps the node as its hooks, so the node comes first; what the node calls of the
  // uplink runs only once the core's tasks have started.
  c->makeNode(hooks);
  c->makeKeeper(hooks);
  // The uplink keeps the hooks it is made with: the pages' side reads its settings back and
  // starts its hub first, and the rest of it, which calls into the uplink, is made after.
  c->beginPages(hooks);
  c->makeUplink(std::move(api), std::move(hooks));
  c->pages_->Finish(*c->link_);

  c->main_ = std::jthread([p = c.get()] { p->main(); });
  const CoreInputs& i = c->in_;
  i.log.Info("the bridge is working", {{"name", i.identity.name},
                                       {"api", i.identity.origin},
                                       {"version", kVersion},
                                       {"platform", kPlatform}});
  return c;
}

void Core::makePrinters() {
  // A finished job or jobs given back wake the uplink for an early round; a printer's changed
  // reach, paper or cover asks for an early heartbeat as well. The uplink is made later, before
  // any printer list reaches the manager.
  manager_ = std::make_unique<printers::Manager>(
      std::make_shared<printers::StoreRoles>(in_.store), in_.log, printers::ManagerOptions{},
      printers::ManagerHooks{.outcome = [this] { link_->Nudge(); },
                             .changed =
                                 [this] {
                                   link_->BeatSoon();
                                   changed_.Notify();
                                 }});
  // A new printer list is told to the pages too.
  printers_ = std::make_unique<uplink::ManagerPrinters>(*manager_, [this] { changed_.Notify(); });
}

void Core::makeSearcher() {
  // The searcher is the uplink's Finder; a search result wakes the uplink for an early round,
  // and a sweep waits for the first printer list, so that it never knocks on a printer this
  // bridge drives.
  finder_ = std::make_unique<discover::Searcher>(
      CoreSearch(*manager_), in_.log, discover::SearcherOptions{},
      discover::SearcherHooks{.can_sweep = [this] { return manager_->Listed(); },
                              .on_result = [this] { link_->Nudge(); }});
  finding_ = std::make_unique<SearcherFinder>(*finder_);
}

uplink::UplinkHooks Core::uplinkHooks() {
  uplink::UplinkHooks hooks;
  hooks.addresses = uplink::LocalAddresses;
  hooks.on_update = in_.on_update;
  hooks.offline = &store_roles_;
  hooks.settings = &in_.store->Settings();
  hooks.finder = finding_.get();
  return hooks;
}

void Core::makeNode(uplink::UplinkHooks& hooks) {
  printers::Manager* manager = manager_.get();
  peers::Config peering{
      .bridge_id = in_.identity.bridge_id,
      .name = in_.identity.name,
      .key = in_.identity.private_key,
      .store = &peers_store_,
      .settings = &in_.store->Settings(),
      .printers = [manager] { return pages::ownPrinters(*manager); },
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
      .changed = [this] { link_->BeatSoon(); },
      .addresses = uplink::LocalAddresses,
      .log = in_.log,
  };
  peers_ = peers::Node::Start(
      std::move(peering), in_.platform.peer_node,
      in_.platform.listen_peers ? in_.platform.listen_peers() : peers::PeerPort{});
  if (peers_) peers_->BindUplink(hooks);
}

void Core::makeKeeper(uplink::UplinkHooks& hooks) {
  // Before a new receipt number is used, the heard siblings are asked for the page's key.
  fiscal::KeeperOptions keeping;
  keeping.siblings = peers_.get();
  keeper_ = std::make_unique<fiscal::Keeper>(fiscal_store_, in_.store->Settings(),
                                             in_.identity.bridge_id, in_.log, std::move(keeping));
  hooks.fiscal = keeper_.get();
}

void Core::beginPages(uplink::UplinkHooks& hooks) {
  pages_ = pages::Pages::Begin({.identity = in_.identity,
                                .settings = &in_.store->Settings(),
                                .offline = std::make_shared<lan::StoreRoles>(*in_.store),
                                .data_dir = in_.data_dir,
                                .control_port = in_.control_port,
                                .manager = manager_.get(),
                                .node = peers_.get(),
                                .receipts = keeper_.get(),
                                .log = in_.log,
                                .platform = in_.platform});
  pages_->BindUplink(hooks);
}

void Core::makeUplink(uplink::API api, uplink::UplinkHooks hooks) {
  uplink::UplinkOptions options;
  options.version = kVersion;
  options.platform = kPlatform;
  link_ = std::make_unique<uplink::Uplink>(std::move(api), store_roles_, *printers_, in_.log,
                                           in_.identity, std::move(options), std::move(hooks));
}

Core::~Core() { Halt(); }

void Core::main() {
  std::jthread searching([this] { finder_->Run(ctx_); });
  std::jthread peering;
  if (peers_) peering = std::jthread([this] { peers_->Run(ctx_); });
  std::jthread telling([this] { tellPages(); });
  link_->Run(ctx_);
  pages_->Stopping();
  manager_->Stop();
}

void Core::tellPages() {
  while (changed_.Wait(ctx_)) pages_->Look([this] { return manager_->Health(); });
  pages_->Stop();
}

void Core::Halt(hub::Closing why) {
  if (pages_) pages_->Stopping(why);
  ctx_.Cancel();
  if (main_.joinable()) main_.join();
}

LinkState Core::Link() const {
  const uplink::State s = link_->CurrentState();
  return {s.link, s.detail, s.since};
}

std::map<std::string, JsonPart> Core::Printers() const {
  std::map<std::string, JsonPart> out;
  for (const auto& [id, health] : manager_->Health()) {
    out.emplace(id, [h = health](base::JsonWriter& w) { printers::WriteHealth(w, h); });
  }
  return out;
}

JsonPart Core::LAN() const {
  return [s = pages_->Status()](base::JsonWriter& w) { pages::WriteLANStatus(w, s); };
}

std::optional<JsonPart> Core::Peers() const {
  if (!peers_) return std::nullopt;
  return peers_->Status(manager_->Borrowed());
}

std::vector<std::string> Core::SiblingPrinters() const {
  return peers_ ? peers_->SiblingPrinters() : std::vector<std::string>{};
}

}  // namespace quarnel::app
