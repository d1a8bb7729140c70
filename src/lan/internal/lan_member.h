// Reading the member "lan" of a sync answer, the server's settings for the shop's pages, by the
// reading rule of the server's answers: an absent member and JSON null say nothing, unknown
// members are ignored, a member of another type makes the whole "lan" unusable with a text that
// names the member and never quotes it. A pure function.
#pragma once

#include <string>
#include <string_view>

#include "uplink/lan.h"

namespace quarnel::lan {

struct LANMember {
  uplink::LAN settings;         // empty when the member cannot be used
  bool origins_absent = false;  // the member had no "origins" (absent or null)
  std::string problem;          // why the member cannot be used; never sent
};

// Reads the member's JSON text (the caller handles absent and null). Never fails: what makes the
// member unusable is put in `problem`; a secret that the LAN secret's rule refuses does too.
LANMember readLAN(std::string_view member);

}  // namespace quarnel::lan
