// The server's acme-challenge calls as the public-name keeper's `Challenges`: a refusal of the
// server keeps its text and carries its status and retry time as the keeper's `Refused`; other
// errors pass as they are. Thread-safe as the server's calls are; `server` is kept.
#pragma once

#include <memory>

#include "publicname/keeper.h"
#include "uplink/challenges.h"

namespace quarnel::pages {

std::unique_ptr<publicname::Challenges> ServerChallenges(
    std::unique_ptr<uplink::Challenges> server);

}  // namespace quarnel::pages
