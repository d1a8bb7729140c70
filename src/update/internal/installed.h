// The installed-version file: which installed program the launcher has dealt with. Written
// through a temporary file and a move; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::update {

// The file's text; empty when it cannot be read.
std::string installedSeen(const std::string& data_dir);
// Writes `version` as the file's whole text (mode 0600), without a line end.
base::Status recordInstalled(const std::string& data_dir, std::string_view version);

}  // namespace quarnel::update
