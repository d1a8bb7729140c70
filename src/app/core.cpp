#include "app/internal/core.h"

#include "app/program.h"
#include "lan/store_roles.h"
#include "pages/peers_wiring.h"
#include "printers/health.h"
#include "printers/store_roles.h"
#include "uplink/addresses.h"
#include "uplink/api.h"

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
  const CoreInputs& i = c->in_;

  // A finished job or jobs given back wake the uplink for an early round; a printer's changed
  // reach, paper or cover asks for an early heartbeat as well. The uplink is made below, before
  // any printer list reaches the manager.
  Core* p = c.get();
  c->manager_ = std::make_unique<printers::Manager>(
      std::make_shared<printers::StoreRoles>(i.store), i.log, printers::ManagerOptions{},
      printers::ManagerHooks{.outcome = [p] { p->link_->Nudge(); },
                             .changed =
                                 [p] {
                                   p->link_->BeatSoon();
                                   p->changed_.Notify();
                                 }});
  // A new printer list is told to the pages too.
  c->printers_ =
      std::make_unique<uplink::ManagerPrinters>(*c->manager_, [p] { p->changed_.Notify(); });

  // The searcher is the uplink's Finder; a search result wakes the uplink for an early round,
  // and a sweep waits for the first printer list, so that it never knocks on a printer this
  // bridge drives.
  c->finder_ = std::make_unique<discover::Searcher>(
      CoreSearch(*c->manager_), i.log, discover::SearcherOptions{},
      discover::SearcherHooks{.can_sweep = [p] { return p->manager_->Listed(); },
                              .on_result = [p] { p->link_->Nudge(); }});
  c->finding_ = std::make_unique<SearcherFinder>(*c->finder_);

  uplink::UplinkOptions options;
  options.version = kVersion;
  options.platform = kPlatform;
  uplink::UplinkHooks hooks;
  hooks.addresses = uplink::LocalAddresses;
  hooks.on_update = i.on_update;
  hooks.offline = &c->store_roles_;
  hooks.settings = &i.store->Settings();
  hooks.finder = c->finding_.get();

  // The uplink keeps the node as its hooks, so the node comes first; what the node calls of the
  // uplink runs only once the core's tasks have started.
  printers::Manager* manager = c->manager_.get();
  peers::Config peering{
      .bridge_id = i.identity.bridge_id,
      .name = i.identity.name,
      .key = i.identity.private_key,
      .store = &c->peers_store_,
      .settings = &i.store->Settings(),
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
      .changed = [p] { p->link_->BeatSoon(); },
      .addresses = uplink::LocalAddresses,
      .log = i.log,
  };
  c->peers_ =
      peers::Node::Start(std::move(peering), i.platform.peer_node,
                         i.platform.listen_peers ? i.platform.listen_peers() : peers::PeerPort{});
  if (c->peers_) c->peers_->BindUplink(hooks);
  peers::Node* node = c->peers_.get();
  // Before a new receipt number is used, the heard siblings are asked for the page's key.
  fiscal::KeeperOptions keeping;
  keeping.siblings = node;
  c->keeper_ = std::make_unique<fiscal::Keeper>(c->fiscal_store_, i.store->Settings(),
                                                i.identity.bridge_id, i.log, std::move(keeping));
  hooks.fiscal = c->keeper_.get();

  // The uplink keeps the hooks it is made with: the pages' side reads its settings back and
  // starts its hub first, and the rest of it, which calls into the uplink, is made after.
  c->pages_ = pages::Pages::Begin({.identity = i.identity,
                                   .settings = &i.store->Settings(),
                                   .offline = std::make_shared<lan::StoreRoles>(*i.store),
                                   .data_dir = i.data_dir,
                                   .control_port = i.control_port,
                                   .manager = c->manager_.get(),
                                   .node = node,
                                   .receipts = c->keeper_.get(),
                                   .log = i.log,
                                   .platform = i.platform});
  c->pages_->BindUplink(hooks);
  c->link_ = std::make_unique<uplink::Uplink>(std::move(api), c->store_roles_, *c->printers_, i.log,
                                              i.identity, std::move(options), std::move(hooks));
  c->pages_->Finish(*c->link_);

  c->main_ = std::jthread([p = c.get()] { p->main(); });
  i.log.Info("the bridge is working", {{"name", i.identity.name},
                                       {"api", i.identity.origin},
                                       {"version", kVersion},
                                       {"platform", kPlatform}});
  return c;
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

void Core::Halt() {
  if (pages_) pages_->Stopping();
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
