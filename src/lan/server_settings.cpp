// Taking the server's settings for the pages at each sync: the "lan" member read, stored when it
// differs from what is held, and handed on to the pages.
#include "lan/server_settings.h"

#include "lan/internal/lan_member.h"

namespace quarnel::lan {

// Sorts a sync's member into absent, unreadable, unchanged or new, and returns early for the first
// three. said_ and unstored_ live on between syncs, so a repeated condition is compared with the
// last one before it is logged. New settings go to the store first, if there is one, and held_
// moves only once nothing there has failed; use() is called either way.
void ServerSettings::Synced(const base::Context& ctx, const uplink::RawJSON& lan) {
  const base::Logger& log = options_.log;
  constexpr char kAbsent[] = "absent";
  if (lan.empty() || lan == "null") {
    if (said_ == kAbsent) return;
    // Set before the secret is looked at, so an absence passed over in silence counts as said too.
    said_ = kAbsent;
    if (!held_.secret.empty()) {
      log.Warn(
          "the server's answer has no settings for the shop's pages; the ones this bridge "
          "has stay");
    }
    return;
  }
  const LANMember member = readLAN(lan);
  if (!member.problem.empty()) {
    if (member.problem == said_) return;
    said_ = member.problem;
    log.Error(
        "the server's settings for the shop's pages cannot be read; the ones this bridge "
        "has stay",
        {{"problem", member.problem}});
    return;
  }
  said_.clear();
  uplink::LAN taken = member.settings;
  // Filled in before the comparison, or absent origins would pass for an emptied list and count as
  // a change.
  if (member.origins_absent) taken.origins = held_.origins;
  if (taken == held_) return;
  if (options_.settings != nullptr) {
    auto values = uplink::lanSettings(taken);
    base::Status stored =
        values.Ok() ? options_.settings->SetSettings(ctx, *values) : values.AsStatus();
    if (!stored.Ok()) {
      if (!unstored_) {
        unstored_ = true;
        log.Error(
            "the server's settings for the shop's pages could not be stored; they are "
            "used until the bridge restarts",
            {{"error", stored.Err()}});
      }
      use(taken);
      return;
    }
  }
  // Worked out before the move overwrites the old secret; a first secret replaces nothing.
  const bool replaced = !held_.secret.empty() && held_.secret != taken.secret;
  held_ = std::move(taken);
  unstored_ = false;
  log.Info("the server's settings for the shop's pages were taken",
           {{"consoleAddresses", held_.origins.size()}, {"secretReplaced", replaced}});
  use(held_);
}

void ServerSettings::use(const uplink::LAN& lan) const {
  if (options_.on_change) options_.on_change(lan);
}

}  // namespace quarnel::lan
