// Bytes from the secure random source, for every package that needs a key, a nonce or a name
// nobody can guess. Any thread may call it.
#pragma once

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"

namespace quarnel::crypto {

// `n` fresh bytes from OpenSSL's generator; the error "the random source failed" when it
// cannot give them. What a failure ends is the caller's to decide.
base::Result<base::Bytes> RandomBytes(std::size_t n);

}  // namespace quarnel::crypto
