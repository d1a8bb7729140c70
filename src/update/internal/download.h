// Fetching an offered program file: the body goes to `target` + ".download" through a
// SHA-256, and only a file of the right size and hash is moved to `target`. The ".download"
// file never survives a failure. Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quarnel::update {

// The longest a download may take, body included.
inline constexpr auto kDownloadTimeout = std::chrono::seconds(600);

// Errors: the exchange's, "the download answered %d", a write or close error, "the download
// is %d bytes, the manifest says %d", "the download's hash is not the one in the manifest",
// or the move's.
base::Status download(const base::Context& ctx, const std::string& url, const std::string& sha256,
                      std::int64_t size, const std::string& target);

}  // namespace quarnel::update
