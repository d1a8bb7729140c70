// The round's step for the pages' settings that each sync brings.
#include "uplink/uplink.h"

namespace quarnel::uplink {

void Uplink::takeLAN(const base::Context& ctx, const std::optional<uplink::LAN>& lan) {
  uplink::takeLAN(ctx, lan, LAN, lan_silence_, Settings, OnLAN, log_);
}

}  // namespace quarnel::uplink
