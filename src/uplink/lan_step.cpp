// The round's step for the pages' settings that each sync brings.
#include "uplink/uplink.h"

namespace quarnel::uplink {

void Uplink::takeLAN(const base::Context& ctx, const std::optional<LAN>& lan) {
  uplink::takeLAN(ctx, lan, lan_, lan_silence_, hooks_.settings, hooks_.on_lan, log_);
}

}  // namespace quarnel::uplink
