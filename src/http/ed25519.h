// Plain Ed25519 signatures (no digest first, no context) over a text, for every package that
// signs with an Ed25519 key. A pure function: any thread may call it with a key it holds.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace quarnel::http {

// The 64-byte signature of `text` under `key`; none when OpenSSL cannot sign with it (its
// error queue keeps the causes for the caller).
std::optional<base::Bytes> SignEd25519(EVP_PKEY* key, std::string_view text);

}  // namespace quarnel::http
