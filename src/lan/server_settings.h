// `ServerSettings`: the keeper of the server's settings for the shop's pages, in the uplink's
// `LANSettings` role. Each sync hands it the member "lan" as received; it reads the member,
// stores usable settings that differ from the ones it holds, and hands them on to the pages.
//
// The bridge program makes one with the settings read back from the store at the start
// (`uplink::LoadLAN`) and gives it to the uplink. `Synced` is called from the uplink loop's task
// only, and `Held` from that task or before the loop starts. The settings role must outlive it.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/logger.h"
#include "store/settings.h"
#include "uplink/lan.h"
#include "uplink/roles.h"

namespace quarnel::lan {

struct ServerSettingsOptions {
  store::Settings* settings = nullptr;  // where they are stored; none: they are only held
  // Told of each change of the settings to use; may be empty.
  std::function<void(const uplink::LAN&)> on_change;
  base::Logger log;
};

class ServerSettings final : public uplink::LANSettings {
 public:
  ServerSettings(uplink::LAN held, ServerSettingsOptions options)
      : options_(std::move(options)), held_(std::move(held)) {}

  // A problem or a missing member is logged once until it changes and changes nothing. Usable
  // settings that differ from the held ones (secret, grant seconds, or the origins in order;
  // absent origins keep the held ones) are stored in one write, become the held ones and are
  // handed on. When storing fails they are still handed on but the held ones stay, so the next
  // sync stores and hands them on again.
  void Synced(const base::Context& ctx, const uplink::RawJSON& lan) override;

  // The settings held: the ones given until a sync's replace them.
  const uplink::LAN& Held() const { return held_; }

 private:
  void use(const uplink::LAN& lan) const;

  const ServerSettingsOptions options_;
  uplink::LAN held_;
  std::string said_;       // the last problem logged, or "absent" after an answer without one
  bool unstored_ = false;  // a storing failure was logged and no store has succeeded since
};

}  // namespace quarnel::lan
