// The peer server: the routes siblings call on the peer port (the intents and numbers feeds,
// the hand-over of a page's ticket, the receipt question), behind the connection gate, the
// mutual TLS of the peer certificate and the caller's identity, with a rate limit per sibling.
//
// Thread-safety: any thread; the server core calls `handler` from its connections' tasks. The
// basics and the roster must outlive it and every server it made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/server.h"
#include "peers/internal/basics.h"
#include "peers/internal/certificate.h"
#include "peers/internal/limiter.h"
#include "peers/internal/roster.h"

namespace quarnel::peers {

class PeerServer {
 public:
  PeerServer(const Basics& basics, Roster& roster, std::shared_ptr<const PeerCertificate> cert)
      : b_(basics), roster_(roster), cert_(std::move(cert)) {}

  // The peer port's server on `listener`: the gate, the TLS of `serverTls`, the routes.
  base::Result<std::unique_ptr<http::Server>> serve(http::Listener listener);
  // The TLS of the peer port: TLS 1.3 only, the peer certificate, a client certificate required
  // whose key is a current sibling's ("this certificate's key is not a sibling's").
  std::shared_ptr<const http::TlsConfig> serverTls();
  http::Response handler(http::Request& req) EXCLUDES(roster_.mu);

 private:
  // The current sibling behind the connection's certificate; null when none.
  SibPtr who(const http::Request& req) EXCLUDES(roster_.mu);
  // `since` is the query's cursor, none when it is not one; `key` the query's key, "" when none.
  http::Response serveIntents(http::Request& req, std::optional<std::int64_t> since,
                              const SibPtr& caller);
  http::Response serveNumbers(http::Request& req, std::optional<std::int64_t> since,
                              const SibPtr& caller);
  http::Response servePrint(http::Request& req, const SibPtr& caller);
  // A hand-over refused as its sender had closed the connection: said, and the connection
  // closed.
  http::Response senderGone(const SibPtr& caller) EXCLUDES(roster_.mu);
  http::Response serveReceipt(http::Request& req, const std::string& key);

  const Basics& b_;
  Roster& roster_;
  const std::shared_ptr<const PeerCertificate> cert_;
  Limiter calls_{40, 20};
};

}  // namespace quarnel::peers
