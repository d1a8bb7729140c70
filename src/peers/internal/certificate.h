// The peer certificate: a self-signed X.509 certificate made from the pairing key, the server
// certificate of the peer port and the client certificate of every call to a sibling; and
// reading the Ed25519 key of the certificate the other end presented.
//
// A PeerCertificate is immutable once made and shared by the node's server and clients; any
// thread may read it.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "crypto/ed25519.h"
#include "crypto/x509.h"
#include "http/tls.h"

namespace quarnel::peers {

struct PeerCertificate {
  base::Bytes der;
  crypto::X509Ptr x509;
  crypto::KeyPtr key;                            // the pairing key
  std::shared_ptr<const http::Certificate> tls;  // the same, for the peer port's handshakes
};

// "quarnel peer " and the bridge id as the only name, valid from an hour before `now` for ten
// calendar years, signed with the 64-byte pairing key.
base::Result<std::shared_ptr<const PeerCertificate>> certificate(
    std::string_view bridge_id, std::span<const std::uint8_t> key64, base::WallTime now);

// The Ed25519 key of the other end's certificates (DER, leaf first): exactly one certificate
// ("a sibling presents one certificate, its own"), readable ("the certificate cannot be
// read"), with an Ed25519 key ("the certificate's key is not an Ed25519 key").
base::Result<crypto::PublicKey> keyOf(const std::vector<base::Bytes>& chain);

}  // namespace quarnel::peers
