// The names of the settings the keeper keeps in the store, and how a text is kept in one.
// Internal to the package.
#pragma once

#include <string_view>

#include "base/bytes.h"

namespace quarnel::publicname::internal::keys {

inline constexpr std::string_view kLabel = "publicname.label";
inline constexpr std::string_view kZone = "publicname.zone";
inline constexpr std::string_view kAcme = "publicname.acme";
inline constexpr std::string_view kKey = "publicname.key";        // sealed PKCS #8 DER
inline constexpr std::string_view kChain = "publicname.chain";    // PEM, leaf first
inline constexpr std::string_view kIssuer = "publicname.issuer";  // the issuing directory
inline constexpr std::string_view kNext = "publicname.next";      // RFC 3339, UTC, nanoseconds
inline constexpr std::string_view kFailures = "publicname.failures";
inline constexpr std::string_view kImposed = "publicname.imposed";  // "1": `next` was a retry time
inline constexpr std::string_view kAccount = "publicname.account";  // sealed PKCS #8 DER

// A text setting's value as the store keeps it.
inline base::Bytes bytes(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

}  // namespace quarnel::publicname::internal::keys
