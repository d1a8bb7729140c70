// Server TLS: certificates parsed from PEM or DER, the OpenSSL context that chooses a certificate
// per handshake and hands client certificates to the listener's check, and the peer's server name
// and chain.
#include "http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "crypto/x509.h"
#include "http/internal/tls_context.h"
#include "http/internal/wire.h"
#include "http/server.h"

namespace quarnel::http {

// Both loaders fill a Parts through add, pass it to check and only then wrap it in a Certificate,
// so a finished Certificate has a leaf and a key that match. Parts owns its OpenSSL objects and
// frees them with itself. MakeServerContext hands OpenSSL the address of the TlsConfig, not a
// copy, so the config must outlive the context and its connections. In a handshake,
// chooseCertificate and verifyClient turn that address back into the config and call its hooks; an
// exception from a hook counts as a refusal.
struct Certificate::Parts {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;  // the intermediates, leaf excluded
  EVP_PKEY* key = nullptr;

  Parts() : chain(sk_X509_new_null()) {}
  ~Parts() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
  void add(X509* cert) {
    // The first certificate added becomes the leaf and later ones keep their order: leaf,
    // intermediate, root gives a chain of two. The caller's reference passes to Parts.
    if (leaf == nullptr) {
      leaf = cert;
    } else {
      sk_X509_push(chain, cert);
    }
  }
};

namespace {

base::Status check(const Certificate::Parts& parts) {
  if (parts.leaf == nullptr) return base::Error("the certificate chain holds no certificate");
  if (parts.key == nullptr) return base::Error("the private key cannot be read");
  if (X509_check_private_key(parts.leaf, parts.key) != 1) {
    // OpenSSL's error queue belongs to the thread; an entry left here could be misread by a later
    // TLS call on it.
    ERR_clear_error();
    return base::Error("the private key does not belong to the certificate");
  }
  return base::OkStatus();
}

// Chooses the certificate once the client's hello (and its server name) is known.
int chooseCertificate(SSL* ssl, void* arg) {
  const auto* config = static_cast<const TlsConfig*>(arg);
  // Without endpoints the hook is still asked, with empty addresses.
  const auto* endpoints = static_cast<const Endpoints*>(SSL_get_app_data(ssl));
  std::shared_ptr<const Certificate> cert;
  // The callers are OpenSSL's C frames, which an exception must not unwind through.
  try {
    TlsHello hello{ServerName(ssl), endpoints != nullptr ? endpoints->local_address : "",
                   endpoints != nullptr ? endpoints->local_host : ""};
    cert = config->certificate ? config->certificate(hello) : nullptr;
  } catch (...) {
    cert = nullptr;
  }
  // Zero ends the handshake with an alert; an unset hook ends here too.
  if (cert == nullptr) return 0;
  const Certificate::Parts& p = cert->parts();
  // These calls take references of their own, so cert may be released on return. The chain goes
  // last because it attaches to the certificate just set.
  if (SSL_use_certificate(ssl, p.leaf) != 1 || SSL_use_PrivateKey(ssl, p.key) != 1 ||
      SSL_set1_chain(ssl, p.chain) != 1) {
    return 0;
  }
  return 1;
}

// Replaces chain verification: the client's certificates go to the listener's own check.
int verifyClient(X509_STORE_CTX* store, void* arg) {
  const auto* config = static_cast<const TlsConfig*>(arg);
  std::vector<Bytes> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) chain.push_back(crypto::CertificateDer(leaf));
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    // The list sent includes the leaf, already at index 0: a client that sends leaf and root gives
    // two entries, not three.
    if (cert != leaf) chain.push_back(crypto::CertificateDer(cert));
  }
  bool ok = false;
  try {
    ok = config->verify_client(chain).Ok();
  } catch (...) {
    ok = false;
  }
  // OpenSSL derives the alert and the verify result from this code.
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

}  // namespace

Certificate::Certificate(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defined here because unique_ptr needs the complete Parts to delete it.
Certificate::~Certificate() = default;

base::Result<std::shared_ptr<const Certificate>> Certificate::FromPem(std::string_view chain_pem,
                                                                      std::string_view key_pem) {
  auto parts = std::make_unique<Parts>();
  BIO* certs = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  while (X509* cert = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr)) parts->add(cert);
  BIO_free(certs);
  BIO* key = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  parts->key = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  BIO_free(key);
  ERR_clear_error();  // the end of the PEM chain leaves a "no start line" error behind
  QUARNEL_RETURN_IF_ERROR(check(*parts));
  // The constructor is private, so make_shared cannot call it.
  return std::shared_ptr<const Certificate>(new Certificate(std::move(parts)));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::FromDer(
    const std::vector<Bytes>& chain, const Bytes& pkcs8_key) {
  auto parts = std::make_unique<Parts>();
  for (const Bytes& der : chain) {
    const unsigned char* p = der.data();
    // d2i_X509 moves p past what it read, hence the local pointer. On an early return, parts frees
    // the certificates added before.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) {
      ERR_clear_error();
      return base::Error("a certificate of the chain cannot be read");
    }
    parts->add(cert);
  }
  const unsigned char* p = pkcs8_key.data();
  // A key that cannot be read stays null, which check reports.
  parts->key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8_key.size()));
  ERR_clear_error();
  QUARNEL_RETURN_IF_ERROR(check(*parts));
  return std::shared_ptr<const Certificate>(new Certificate(std::move(parts)));
}

base::Result<crypto::SslCtxPtr> MakeServerContext(const TlsConfig& config) {
  crypto::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (ctx == nullptr) {
    return base::Error("the TLS settings cannot be made: " + OpenSslErrors("out of memory"));
  }
  const int min = config.min_version == TlsVersion::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx.get(), min);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // Without renegotiation a TLS 1.2 client cannot start a second handshake, and so run the hooks
  // again, on a live connection.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A write may report fewer bytes than asked, and a retry may pass the same bytes from another
  // address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  void* arg = const_cast<TlsConfig*>(&config);
  SSL_CTX_set_cert_cb(ctx.get(), chooseCertificate, arg);
  if (config.verify_client) {
    // With SSL_VERIFY_PEER alone, a client that sends no certificate would be let in without
    // verifyClient being run.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verifyClient, arg);
  }
  return ctx;
}

std::string ServerName(SSL* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  return name != nullptr ? std::string(name) : std::string();
}

std::vector<Bytes> PeerChain(SSL* ssl) {
  std::vector<Bytes> chain;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return chain;
  chain.push_back(crypto::CertificateDer(leaf));
  // On the server side the sent chain leaves the leaf out.
  STACK_OF(X509)* rest = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i) {
    X509* cert = sk_X509_value(rest, i);
    // Compares contents, not pointers, so a leaf listed as a separate object is left out too.
    if (X509_cmp(cert, leaf) != 0) chain.push_back(crypto::CertificateDer(cert));
  }
  return chain;
}

}  // namespace quarnel::http
