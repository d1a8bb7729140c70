// How the replay cuts the waiting intents into groups and batches.
#pragma once

#include <vector>

#include "store/intents.h"

namespace quarnel::uplink {

// The intents in groups, in order: an intent with the receipts that stand right after it and
// follow it ("receipt.issued" whose after-intent is its key); any other intent alone.
std::vector<std::vector<store::Intent>> intentGroups(const std::vector<store::Intent>& intents);

// The first groups of `intents` whose weight (payload bytes plus 512 each) stays within
// 256 KiB; the first group always, whatever it weighs.
std::vector<store::Intent> byWeight(const std::vector<store::Intent>& intents);

}  // namespace quarnel::uplink
