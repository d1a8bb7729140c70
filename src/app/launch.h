// `Launch`: the launcher of the commands `launch` and `service run`, over this program's own
// file and the bridge's control channel. Runs on the caller's thread until `ctx` ends.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace quarnel::app {

// How long a new version has to become healthy.
inline constexpr auto kTrial = std::chrono::seconds(90);

// Creates and closes the data directory and locks it for this process's life (data_dir_lock.h),
// then runs the launcher until `ctx` ends (no error).
// A version on trial is healthy once GET /status on `control` answers with its version and
// either a phase other than "running" or the link "connected".
// `output` takes the child's output; none: this process's standard output and error. Errors
// (before the launcher runs): this program's path, the data directory's creation or closing, or
// its lock (another bridge uses it).
base::Status Launch(const base::Context& ctx, const std::string& data_dir,
                    const std::string& control, std::shared_ptr<base::LogSink> output,
                    base::Logger log);

}  // namespace quarnel::app
