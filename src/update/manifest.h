// Update offers: the manifest the shop's server signs, and its checks.
//
// A manifest is a JSON object naming a version and, per platform key ("linux/amd64"), where
// to fetch that platform's program file with its SHA-256 and exact size. `Verify` checks the
// Ed25519 signature over the manifest's exact bytes with the key built into the program, then
// reads it; `For` picks and checks one platform's build.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace quarnel::update {

// The largest program file an offer may name (512 MiB).
inline constexpr std::int64_t kMaxArtifactSize = std::int64_t{512} << 20;

struct Artifact {
  std::string url;
  std::string sha256;  // lower-case hex
  std::int64_t size = 0;
};

struct Manifest {
  std::string version;
  std::map<std::string, Artifact> artifacts;  // by platform key

  // The build for `platform`. Errors: "version %s has no build for %s", "version %s: the
  // address of the %s build is not a URL", "version %s: the %s build must be fetched over
  // https" (plain http only from 127.0.0.1 or localhost), "version %s: the %s build has no
  // usable hash or size".
  base::Result<Artifact> For(std::string_view platform) const;
};

// Whether `version` has the shape of a version: three dot-separated decimal numbers, then
// optionally "-" and a suffix of letters, digits and dots.
bool VersionShaped(std::string_view version);

// Checks `signature` over `manifest` with `key` (standard Base64 of an Ed25519 public key) and
// reads the manifest. Errors, in the order checked: "this build has no update key and takes no
// updates", "the built-in update key is not an Ed25519 public key", "the update manifest's
// signature does not match", "the update manifest cannot be read: %w", "the update manifest
// names a version of the wrong shape: %q".
base::Result<Manifest> Verify(const base::Bytes& manifest, const base::Bytes& signature,
                              std::string_view key);

}  // namespace quarnel::update
