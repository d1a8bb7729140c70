// The program's constants: what the bridge calls itself, its version and the platform it was
// built for, as the command line, the status document, the uplink and the pairing name them.
#pragma once

#include "base/version.h"

namespace quarnel::app {

using base::kProduct;
inline constexpr char kProgramName[] = "quarnel";
using base::kVersion;
// The platform named to the server and in update offers ("windows/amd64" on Windows).
inline constexpr char kPlatform[] = "linux/amd64";
// The control channel's address when `--control` is not given.
inline constexpr char kDefaultControl[] = "127.0.0.1:47610";

// The update key built into the program: standard Base64 of an Ed25519 public key, or empty
// for a build that takes no updates. Defined by each program that runs the bridge (the build
// setting QUARNEL_UPDATE_KEY for `quarnel`; the tests' own key for test programs).
const char* BuiltInUpdateKey();

}  // namespace quarnel::app
