// The command `probe`: the printer probe with its flags, its report printed as JSON (or written
// to a file), and its exit codes: 0 done, 1 the test ticket failed or the report could not be
// written, 2 words left over or a probe that could not be made.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace quarnel::cli {

// `stop` ends on interrupt or terminate.
int ProbeCommand(const std::vector<std::string>& args, const base::Context& stop);

}  // namespace quarnel::cli
