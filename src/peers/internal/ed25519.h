// Ed25519 keys for the sibling node: the pairing key in its 64-byte form (seed, then public
// half), a sibling's 32-byte public key, plain signatures over a text, and the constant-time
// comparison of keys. Pure functions: any thread may call them; the keys they give are owned
// by the caller.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "lanca/ossl.h"

namespace quarnel::peers {

using PublicKey = std::array<std::uint8_t, 32>;

// The private key of the 64-byte form; an error when it is not 64 bytes or its second half is
// not the public half of its seed.
base::Result<lanca::KeyPtr> privateKey(std::span<const std::uint8_t> key64);
// A public key of 32 bytes.
base::Result<lanca::KeyPtr> publicKey(const PublicKey& key);
// The raw public half of an Ed25519 key; none for another kind of key.
std::optional<PublicKey> rawPublicKey(const EVP_PKEY* key);

base::Result<base::Bytes> sign(EVP_PKEY* key, std::string_view text);
bool verify(EVP_PKEY* key, std::string_view text, std::span<const std::uint8_t> signature);

// Equal length, then every byte, with no early exit.
bool sameKey(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace quarnel::peers
