// One sibling's HTTPS client: it dials the sibling with mutual TLS 1.3 (the peer certificate as
// the client certificate, the server name "quarnel-peer", no chain or name verification) and
// accepts the other end only when its certificate carries the key the siblings list gave when
// the client was made. It keeps the connections a caller hands back for the next call.
//
// Thread-safety: every member may be called from any thread. A `PeerConnection` belongs to
// the one thread that uses it; it shares the client's TLS settings, so it may outlive the
// client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "peers/internal/certificate.h"
#include "peers/internal/ed25519.h"

namespace quarnel::peers {

// The server name every call to a sibling sends.
inline constexpr char kPeerServerName[] = "quarnel-peer";

// The TLS settings of every call to a sibling, made once from the peer certificate.
struct ClientTls {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};
base::Result<std::shared_ptr<ClientTls>> clientTls(const PeerCertificate& cert);

// One connection to a sibling after its handshake and key check. Its I/O runs on `io`, which
// has run to a stop: restart it before the next operation.
struct PeerConnection {
  PeerConnection(std::shared_ptr<ClientTls> tls, std::string address);

  std::shared_ptr<ClientTls> tls;  // outlives the stream
  boost::asio::io_context io;
  boost::beast::ssl_stream<boost::beast::tcp_stream> stream;
  std::string address;  // "192.168.1.20:47613"
};

class Client {
 public:
  Client(std::shared_ptr<ClientTls> tls, const PublicKey& sibling_key)
      : tls_(std::move(tls)), sibling_key_(sibling_key) {}

  // A new connection to `host` (an IPv4 address) and `port`, connected, shaken hands and
  // checked within `timeout`. A failed key check fails with "the bridge that answered is not
  // the sibling that was called".
  base::Result<std::unique_ptr<PeerConnection>> Dial(const base::Context& ctx,
                                                     const std::string& host, int port,
                                                     base::Duration timeout);

  // Keeps a connection that is fit for another call; an idle one to `address` is given back by
  // `TakeIdle` (none when there is none).
  void Keep(std::unique_ptr<PeerConnection> conn);
  std::unique_ptr<PeerConnection> TakeIdle(const std::string& address);
  // Closes every kept connection.
  void CloseIdle();

  const PublicKey& SiblingKey() const { return sibling_key_; }

 private:
  const std::shared_ptr<ClientTls> tls_;
  const PublicKey sibling_key_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<PeerConnection>> idle_ GUARDED_BY(mu_);
};

}  // namespace quarnel::peers
