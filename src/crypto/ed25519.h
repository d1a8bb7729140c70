// Ed25519 keys and plain signatures (no digest first, no context) for every package that signs
// or checks with one: the pairing key in its 64-byte form (seed, then public half), a 32-byte
// public key, signing and checking. Pure functions: any thread may call them with keys it holds;
// the keys they give are owned by the caller.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/handles.h"
#include "crypto/same_bytes.h"

namespace quarnel::crypto {

inline constexpr std::size_t kEd25519SignatureSize = 64;

using PublicKey = std::array<std::uint8_t, 32>;

// A new key from the secure random source in the pairing key's 64-byte form: the seed, then the
// public half.
base::Result<base::Bytes> NewPairingKey();
// The private key of the 64-byte pairing key; an error when it is not 64 bytes or its second
// half is not the public half of its seed.
base::Result<KeyPtr> PairingKey(std::span<const std::uint8_t> key64);
// A public key of 32 raw bytes; an error for any other length.
base::Result<KeyPtr> Ed25519PublicKey(std::span<const std::uint8_t> raw);
// The raw public half of an Ed25519 key; none for another kind of key.
std::optional<PublicKey> RawPublicKey(const EVP_PKEY* key);

// The 64-byte signature of `text` under `key`; none when OpenSSL cannot sign with it (its
// error queue keeps the causes for the caller).
std::optional<base::Bytes> SignEd25519(EVP_PKEY* key, std::string_view text);
// Whether `signature` signs `text` under `key`; OpenSSL's error queue is left empty.
bool VerifyEd25519(EVP_PKEY* key, std::string_view text, std::span<const std::uint8_t> signature);

}  // namespace quarnel::crypto
