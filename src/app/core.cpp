#include "app/core.h"

#include "app/program.h"
#include "printers/health.h"
#include "printers/manager_spool.h"
#include "uplink/addresses.h"
#include "uplink/api.h"

namespace quarnel::app {

core::core(CoreInputs in)
    : in_(std::move(in)),
      ctx_(base::Context::Background().WithCancel()),
      spool_(*in_.store),
      offline_(*in_.store) {}

base::Result<std::unique_ptr<core>> core::start(CoreInputs in) {
  QUARNEL_ASSIGN_OR_RETURN(uplink::API api, uplink::NewAPI(in.identity.Origin));
  std::unique_ptr<core> c(new core(std::move(in)));
  const CoreInputs& i = c->in_;

  // A finished job or jobs given back wake the uplink for an early round; a printer's changed
  // reach, paper or cover asks for an early heartbeat as well. The uplink is made below, before
  // any printer list reaches the manager.
  core* p = c.get();
  c->manager_ = std::make_unique<printers::Manager>(
      std::make_shared<printers::StoreManagerSpool>(i.store), i.log, printers::ManagerOptions{},
      printers::ManagerHooks{.outcome = [p] { p->link_->Nudge(); },
                             .changed = [p] { p->link_->BeatSoon(); }});
  c->printers_ = std::make_unique<watchedPrinters>(*c->manager_);

  c->link_ = uplink::Uplink::New(std::move(api), c->spool_, *c->printers_, i.log, i.identity);
  uplink::Uplink& link = *c->link_;
  link.Version = kVersion;
  link.Platform = kPlatform;
  link.Addresses = uplink::LocalAddresses;
  link.OnUpdate = i.on_update;
  link.Offline = &c->offline_;

  c->main_ = std::thread([p = c.get()] { p->main(); });
  i.log.Info("the bridge is working", {{"name", i.identity.Name},
                                       {"api", i.identity.Origin},
                                       {"version", kVersion},
                                       {"platform", kPlatform}});
  return c;
}

core::~core() { halt(); }

void core::main() {
  link_->Run(ctx_);
  manager_->Stop();
}

void core::halt() {
  ctx_.Cancel();
  if (main_.joinable()) main_.join();
}

LinkState core::Link() const {
  const uplink::State s = link_->State();
  return {s.Link, s.Detail, s.Since};
}

std::map<std::string, JsonPart> core::Printers() const {
  std::map<std::string, JsonPart> out;
  for (const auto& [id, health] : manager_->Health()) {
    out.emplace(id, [h = health](base::JsonWriter& w) { printers::WriteHealth(w, h); });
  }
  return out;
}

// The pages' side and the sibling node are not part of this core, so the document shows neither.
JsonPart core::LAN() const { return {}; }
std::optional<JsonPart> core::Peers() const { return std::nullopt; }

}  // namespace quarnel::app
