// Replacing a file whole, so that a reader or a crash sees either the old or the new content.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::base {

// Writes `data` to `path` + ".tmp" (created or truncated, with `mode` regardless of the umask),
// flushes it to disk, renames it over `path` and flushes the folder, so the rename itself is
// kept. On failure `path` is left as it was and the ".tmp" file is removed. Errors read
// "op path: reason", as the system's calls name them.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Status WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> data, mode_t mode);

// Creates `path`, which must not exist yet (opened for writing only, with `mode` regardless of
// the umask), writes `data`, flushes it to disk and closes it, then flushes the folder so the
// new name is kept. On failure after the file was made, it is removed again. Errors read
// "op path: reason".
Status WriteNewFile(const std::string& path, std::string_view data, mode_t mode);

// Creates `dir` and every missing parent with mode 0700 (less the umask), as `mkdir -p` does;
// a folder that exists already is fine. Errors: "mkdir dir: reason".
Status MakeDirs(const std::string& dir);

}  // namespace quarnel::base
