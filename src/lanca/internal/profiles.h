// The certificate profiles of the bridge's own authority: the root, the intermediate and the
// listener's leaf, built and signed with OpenSSL. Internal to the package (and its tests, which
// sign leaves the package itself never would). Pure functions: any thread may call them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "crypto/x509.h"
#include "netif/ip.h"

namespace quarnel::lanca::internal {

using Ipv4 = netif::IPv4;

enum class Kind { kRoot, kIntermediate, kLeaf };

struct Profile {
  Kind kind = Kind::kLeaf;
  std::string common_name;
  base::WallTime not_before;
  base::WallTime not_after;
  std::vector<Ipv4> ips;  // a leaf's IP names, in order (after the DNS name "localhost")
};

// Each certificate's life begins this long before it is made, so that a PC whose clock is a
// little behind still takes it.
inline constexpr auto kBackdate = std::chrono::hours(24);

// The organisational units that mark the bridge's root and intermediate.
inline constexpr std::string_view kRootUnit = "quarnel-lan-root-v1";
inline constexpr std::string_view kIntermediateUnit = "quarnel-lan-intermediate-v1";

// " (" + up to 40 printable characters of the trimmed name + ")", or "" when none is left.
std::string CleanName(std::string_view name);

// A certificate of `profile` for `subject_key`, signed with `issuer_key` under the name of
// `issuer` (null: the certificate is its own issuer). Serials are random, below 2^127.
base::Result<crypto::X509Ptr> Sign(const Profile& profile, EVP_PKEY* subject_key,
                                   const X509* issuer, EVP_PKEY* issuer_key);

// "YYYY-MM-DD" of `t` in UTC.
std::string Date(base::WallTime t);

}  // namespace quarnel::lanca::internal
