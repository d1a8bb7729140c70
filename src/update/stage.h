// Staging an offered update: check the offer, download its program file for this platform
// into the versions folder, and record it as pending in update.json for the launcher to try.
//
// Runs on the caller's thread and may take as long as the download; cancelling `ctx` ends it.
// Two stagings must not run at once on one data directory (the bridge runs one at a time).
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace quarnel::update {

// The offer is not newer than what runs, is installed, is current, is pending already, or
// failed before: "no update to apply".
extern const base::Error ErrNoUpdate;

// The staged version. Errors: `Verify`'s, `LoadState`'s, ErrNoUpdate, `For`'s, the version
// folder's, "version %s: %w" for the download's, `SaveState`'s. On any error update.json is
// as it was.
base::Result<std::string> Stage(const base::Context& ctx, const std::string& data_dir,
                                const base::Bytes& manifest, std::string_view key,
                                const base::Bytes& signature, std::string_view platform,
                                std::string_view running);

}  // namespace quarnel::update
