// The bridge's own certificate authority for the encrypted listener of the shop's pages.
//
// Two levels, both ECDSA P-256 and ten years long: a root that staff devices and this PC's
// trust store take as trusted, and an intermediate that signs short-lived leaves for this PC's
// loopback and private IPv4 addresses. Both carry critical name constraints that keep all
// below them to "localhost" and the loopback and private IPv4 ranges. The root's key exists
// only while an authority is made; the intermediate's key is kept sealed for this machine.
//
// `Load` finds the authority in the store's settings ("lanca.root", "lanca.intermediate",
// "lanca.key", "lanca.aside"), takes back one set aside earlier when the clock is within it
// again, or makes a new one; at most 16 are ever kept.
//
// An `Authority` never changes once made: share it (`shared_ptr<const Authority>`) and use it
// from any thread. The free functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/x509.h"
#include "store/settings.h"

namespace quarnel::lanca {

using base::Bytes;

// The listener's leaf as `Authority::Leaf` makes it.
struct LeafCertificate {
  Bytes der;
  Bytes key;                                     // its private key, PKCS #8 DER
  std::vector<std::array<std::uint8_t, 4>> ips;  // its IP names, 127.0.0.1 first
  base::WallTime not_after;
};

class Authority {
 public:
  // The three parts as they are; `Load` makes one only of parts it checked to belong together.
  Authority(crypto::X509Ptr root, crypto::X509Ptr intermediate, crypto::KeyPtr key);

  const X509* Root() const { return root_.get(); }
  const X509* Intermediate() const { return intermediate_.get(); }
  const Bytes& RootDer() const { return root_der_; }
  const Bytes& IntermediateDer() const { return intermediate_der_; }
  // The later of the two certificates' not-before, the earlier of their not-after.
  base::WallTime Begins() const { return begins_; }
  base::WallTime Ends() const { return ends_; }

  // A leaf for 127.0.0.1 and those of `addresses` (4-byte or 16-byte IP addresses) that are
  // private IPv4 ones, in order and each once; from now - 24 hours to the earlier of now + 90
  // days and the intermediate's end.
  base::Result<LeafCertificate> Leaf(const std::vector<Bytes>& addresses, base::WallTime now) const;

 private:
  crypto::X509Ptr root_;
  crypto::X509Ptr intermediate_;
  crypto::KeyPtr key_;  // the intermediate's key
  Bytes root_der_;
  Bytes intermediate_der_;
  base::WallTime begins_;
  base::WallTime ends_;
};

struct Loaded {
  std::shared_ptr<const Authority> authority;
  // What changed since the last start; empty when the stored authority is used as it is.
  std::string sentence;
};

// "the PC's clock is before this bridge's certificate authority was made"
extern const base::Error ErrClockBefore;

// How long an authority must still last to be used: one with less is replaced.
inline constexpr base::Duration kAuthorityMargin = std::chrono::hours(24 * 90);

// The authority to use at `now`, for a bridge named `name`. A failure leaves the settings as
// they were.
base::Result<Loaded> Load(const base::Context& ctx, store::Settings& settings,
                          std::string_view name, base::WallTime now);

// Whether `cert` is a root of this bridge's own making: a CA whose subject equals its issuer
// byte for byte, with the root's organisational unit, and signed by its own key. Null is not.
bool Ours(const X509* cert);

// The members of `certificates` (DER), in order, that differ from `current`, parse, and are
// `Ours`.
std::vector<Bytes> Stale(const std::vector<Bytes>& certificates, const Bytes& current);

// Whether `ip` (4 bytes, or the 16-byte IPv4-mapped form) is a loopback or private IPv4
// address. IPv6 addresses never are.
bool Signable(std::span<const std::uint8_t> ip);

}  // namespace quarnel::lanca
