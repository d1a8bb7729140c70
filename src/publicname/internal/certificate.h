// The held certificate's checks and the form the store keeps it in: the chain as PEM blocks
// (leaf first), the key as PKCS #8 DER sealed for this machine. Internal to the package; pure
// functions, any thread.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/x509.h"
#include "publicname/keeper.h"

namespace quarnel::publicname::internal {

// The held certificate of a DER chain (leaf first) and its key, which must be the leaf's.
base::Result<Held> certificate(std::vector<Bytes> chain, crypto::KeyPtr key);

// The leaf names "*." + domain alone, and each issuer after it signed the one before.
base::Status checkChain(const HeldCertificate& held, std::string_view domain);

// The values of "publicname.key" (sealed) and "publicname.chain" (PEM).
struct Kept {
  Bytes key;
  Bytes chain;
};
base::Result<Kept> certificateSettings(const HeldCertificate& held);

// The held certificate back from its kept form.
base::Result<Held> readCertificate(const Bytes& chain_pem, const Bytes& sealed_key);

// An ECDSA key from PKCS #8 DER.
base::Result<crypto::KeyPtr> parseKey(const Bytes& der);

// The DER blocks of type "CERTIFICATE" in a PEM text, in order; blocks of other types are
// skipped.
std::vector<Bytes> pemCertificates(std::string_view pem);

}  // namespace quarnel::publicname::internal
