// TLS for the server core: a certificate chain with its key, parsed once, and the settings
// of a listener's TLS layer (OpenSSL underneath, kept out of this header).
//
// The certificate is chosen per handshake: `TlsConfig::certificate` is asked with the server
// name the client sent (SNI) and the local address the connection arrived on, so a keeper can
// renew certificates while the listener runs and name an address it has not seen before.
// Certificates are immutable and shared between handshakes; all types here are thread-safe
// to read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace quarnel::http {

using base::Bytes;

class Certificate {
 public:
  // A chain in PEM (leaf first, then intermediates) and its private key in PEM (PKCS #8 or
  // the key type's own form).
  static base::Result<std::shared_ptr<const Certificate>> FromPem(std::string_view chain_pem,
                                                                  std::string_view key_pem);
  // A chain of DER certificates (leaf first) and a PKCS #8 DER private key.
  static base::Result<std::shared_ptr<const Certificate>> FromDer(const std::vector<Bytes>& chain,
                                                                  const Bytes& pkcs8_key);

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // OpenSSL's objects (X509*, STACK_OF(X509)*, EVP_PKEY*); for the TLS layer only.
  struct Parts;
  const Parts& parts() const { return *parts_; }

 private:
  explicit Certificate(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

enum class TlsVersion { kTls12, kTls13 };

// What a handshake tells before its certificate is chosen.
struct TlsHello {
  std::string server_name;    // the name the client sent (SNI); "" when it sent none
  std::string local_address;  // the connection's local address: "192.168.1.20:47612"
  std::string local_host;     // the same without its port: "192.168.1.20", "::1"
};

struct TlsConfig {
  // The certificate for one handshake. Null fails the handshake. Called on the connection's
  // thread, once per handshake.
  std::function<std::shared_ptr<const Certificate>(const TlsHello& hello)> certificate;
  // The lowest protocol version offered; TLS 1.3 is always the highest.
  TlsVersion min_version = TlsVersion::kTls12;
  // When set, the client must present a certificate. It is not checked against any authority:
  // this runs once per handshake with the certificates the client sent (DER, leaf first), and
  // an error fails the handshake.
  std::function<base::Status(const std::vector<Bytes>& client_chain)> verify_client;
};

}  // namespace quarnel::http
