#include "peers/internal/client.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "lanca/ossl.h"

namespace quarnel::peers {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The certificates the other end sent, leaf first (on the client's side the chain holds the
// leaf).
std::vector<base::Bytes> sentChain(SSL* ssl) {
  std::vector<base::Bytes> chain;
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    chain.push_back(lanca::CertificateDer(sk_X509_value(sent, i)));
  }
  return chain;
}

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<ClientTls> tls_in, std::string address_in)
    : tls(std::move(tls_in)), stream(io, tls->context), address(std::move(address_in)) {}

base::Result<std::shared_ptr<ClientTls>> clientTls(const PeerCertificate& cert) {
  auto tls = std::make_shared<ClientTls>();
  SSL_CTX* ctx = tls->context.native_handle();
  // Chains and names are not verified: the key check after the handshake decides.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, cert.x509.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, cert.key.get()) != 1) {
    return lanca::OpenSslError("the TLS settings for calling a sibling cannot be made");
  }
  return tls;
}

base::Result<std::unique_ptr<PeerConnection>> Client::Dial(const base::Context& ctx,
                                                           const std::string& host, int port,
                                                           base::Duration timeout) {
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return base::Error("not an address: " + host);
  auto conn = std::make_unique<PeerConnection>(tls_, host + ":" + std::to_string(port));
  if (!SSL_set_tlsext_host_name(conn->stream.native_handle(), kPeerServerName)) {
    return lanca::OpenSslError("the server name cannot be set");
  }
  beast::tcp_stream& tcp = beast::get_lowest_layer(conn->stream);
  tcp.expires_after(timeout);
  beast::error_code result;
  tcp.async_connect(asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)),
                    [&](beast::error_code connected) {
                      if (connected) {
                        result = connected;
                        return;
                      }
                      conn->stream.async_handshake(asio::ssl::stream_base::client,
                                                   [&](beast::error_code shaken) {
                                                     result = shaken;
                                                   });
                    });
  {
    base::CancelCallback stop = ctx.OnCancel([&] { conn->io.stop(); });
    conn->io.run();
  }
  if (ctx.Done()) return ctx.Err().Err();
  tcp.expires_never();
  if (result == beast::error::timeout) return base::Error("dial " + conn->address + ": timed out");
  if (result) return base::Error("dial " + conn->address + ": " + result.message());
  auto key = keyOf(sentChain(conn->stream.native_handle()));
  if (!key.Ok()) return key.Err();
  if (!sameKey(*key, sibling_key_)) {
    return base::Error("the bridge that answered is not the sibling that was called");
  }
  return conn;
}

void Client::Keep(std::unique_ptr<PeerConnection> conn) {
  base::MutexLock lock(mu_);
  idle_.push_back(std::move(conn));
}

std::unique_ptr<PeerConnection> Client::TakeIdle(const std::string& address) {
  base::MutexLock lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->address == address) {
      std::unique_ptr<PeerConnection> conn = std::move(*it);
      idle_.erase(it);
      return conn;
    }
  }
  return nullptr;
}

void Client::CloseIdle() {
  std::vector<std::unique_ptr<PeerConnection>> closing;
  {
    base::MutexLock lock(mu_);
    closing.swap(idle_);
  }
  for (auto& conn : closing) {
    beast::error_code ignored;
    beast::get_lowest_layer(conn->stream).socket().close(ignored);
  }
}

}  // namespace quarnel::peers
