// Signed tokens: three parts joined by "." (a fixed head, the claims as JSON, and an
// HMAC-SHA256 over the first two), each in URL-safe Base64 without "=" fill, at most 4096
// characters. The shop's server signs the pages' grants in this form with the LAN secret, and
// the local hub signs its own connection tokens in it.
//
// Everything here is a pure function of its arguments: safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json_writer.h"

namespace quarnel::token {

using base::Bytes;

// The longest token `Verify` reads.
inline constexpr std::size_t kMaxLength = 4096;

// Why `Verify` refused a token, tested with `base::Is`.
extern const base::Error ErrNotSigned;     // "the token is not a signed token"
extern const base::Error ErrNotHS256;      // "the token is not signed with HS256"
extern const base::Error ErrBadSignature;  // "the token's signature is wrong"

// Writes the claims: one JSON object.
using Claims = std::function<void(base::JsonWriter&)>;

// A token over `claims`, signed with `key`.
std::string Sign(const Bytes& key, const Claims& claims);

// The claims' JSON text of a token signed with any one of `keys` (empty keys are skipped). The
// checks run in this order, the first failing one deciding the error: the length, the three
// parts, the head (a JSON object whose "alg" is "HS256"), the signature against every key, the
// claims (valid JSON).
base::Result<std::string> Verify(std::string_view token, const std::vector<Bytes>& keys);

// Whether a token whose expiry is `exp` (Unix seconds) has ended at `now`, allowing 60 seconds
// for clocks that disagree: an expiry of 0 or less has always ended. `now` is the wall clock's,
// since the expiry is dated by whoever signed the token.
bool Ended(base::WallTime now, std::int64_t exp);

}  // namespace quarnel::token
