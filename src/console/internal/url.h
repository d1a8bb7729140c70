// The address a request is passed on to: the console origin with the request's path and
// query, and nothing of the request that could name another host. Pure functions, safe from
// any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "console/internal/rules.h"
#include "console/upstream.h"

namespace quarnel::console {

// The URL for `parts` on `target`: the target, the path and the query as they came, read with
// libcurl's URL API as the transfer will read it; an error unless it names the target's
// scheme, host and port, without user information, and its path begins with "/".
base::Result<std::string> ConsoleURL(const Target& target, const TargetParts& parts);

}  // namespace quarnel::console
