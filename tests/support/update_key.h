// The update key of the tests: a fixed Ed25519 key pair whose public half the test programs
// build in, so that they take the manifests these tests sign. Never a real program's key.
#pragma once

#include "base/bytes.h"

namespace quarnel::testing {

// The public key as the program holds it: standard Base64 of its 32 bytes.
inline constexpr char kTestUpdateKey[] = "D3H6RZWn6n0bUIhsZFfq2n8iTLea70pWXMsltdbS3+U=";

// The Ed25519 signature of `message` under the test key's private half.
base::Bytes SignWithTestKey(const base::Bytes& message);

}  // namespace quarnel::testing
