// The OpenSSL side of a listener's TLS: the context made from a `TlsConfig`, and what a
// finished handshake tells. Internal to the server core.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/handles.h"
#include "http/tls.h"

namespace quarnel::http {

// A server context that asks `config` for the certificate at each handshake. `config` must
// outlive the context; each connection's SSL carries its `Endpoints` as app data.
base::Result<crypto::SslCtxPtr> MakeServerContext(const TlsConfig& config);

// After a handshake: the name the client sent ("" when none) and its certificates.
std::string ServerName(SSL* ssl);
std::vector<Bytes> PeerChain(SSL* ssl);

}  // namespace quarnel::http
