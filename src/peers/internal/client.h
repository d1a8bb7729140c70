// One sibling's HTTPS client: it dials the sibling with mutual TLS 1.3 (the peer certificate as
// the client certificate, the server name "quarnel-peer", no chain or name verification) and
// accepts the other end only when its certificate carries the key the siblings list gave when
// the client was made. It keeps the connections a caller hands back for the next call, and
// whether the sibling ever answered one.
//
// Thread-safety: every member may be called from any thread. A `PeerConnection` belongs to
// the one thread that uses it; it shares the client's TLS settings, so it may outlive the
// client.
//
// The TLS stream and its settings stay opaque here: only client.cpp compiles the networking
// library's templates.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "crypto/ed25519.h"
#include "peers/call_limits.h"
#include "peers/internal/certificate.h"

namespace quarnel::peers {

// The server name every call to a sibling sends.
inline constexpr char kPeerServerName[] = "quarnel-peer";

// The TLS settings of every call to a sibling, made once from the peer certificate.
struct ClientTls;
base::Result<std::shared_ptr<ClientTls>> clientTls(const PeerCertificate& cert);

// One connection to a sibling after its handshake and key check.
struct PeerConnection {
  // The TLS stream, the I/O context it runs on and what was read past the last answer.
  struct Link;

  PeerConnection(std::unique_ptr<Link> link, std::string address, CallLimits limits);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const std::unique_ptr<Link> link;
  const std::string address;  // "192.168.1.20:47613"
  const CallLimits limits;    // those of the client that dialled it
  std::chrono::steady_clock::time_point kept_at{};
};

// One answer of a sibling.
struct PeerAnswer {
  int status = 0;
  std::string retry_after;  // the header as sent; "" when none
  std::string body;
  bool keep_alive = false;  // the connection may carry another call
};

// How one exchange went wrong: before any byte of the answer arrived (a kept connection that
// the sibling closed meanwhile fails so, and may be dialled afresh), or later (an answer whose
// head says that it is over the limit too); and whether any byte of the request had been
// written by then (when that cannot be known, as it was cut off while writing, it counts as
// written). `turned_away`: before any byte of the answer the other end ended the connection with
// a reset or with a TLS alert that refuses a certificate. On a connection's first exchange that is
// how a sibling refuses this bridge's certificate, since in TLS 1.3 the server judges the client's
// certificate only after the client's side of the handshake is done.
struct ExchangeFailure {
  bool before_answer = false;
  bool sent = false;
  bool turned_away = false;
};

class Client {
 public:
  Client(std::shared_ptr<ClientTls> tls, const crypto::PublicKey& sibling_key,
         CallLimits limits = {})
      : tls_(std::move(tls)), sibling_key_(sibling_key), limits_(limits) {}

  static constexpr std::size_t kMaxHeadBytes = 16384;
  static constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
  static constexpr std::size_t kMaxIdle = 2;
  static constexpr std::chrono::seconds kIdleFor{20};

  // A new connection to `host` (an IPv4 address) and `port`: connected within
  // `connect_timeout`, its handshake done within the handshake's limit (5 seconds), and checked.
  // A failed key check fails with "the bridge that answered is not the sibling that was called".
  // `ctx` (with its deadline) cuts it short.
  base::Result<std::unique_ptr<PeerConnection>> Dial(const base::Context& ctx,
                                                     const std::string& host, int port,
                                                     base::Duration connect_timeout);

  // One request and its answer on `conn`, within the call's limit (15 seconds) and `ctx`'s
  // deadline, the answer's head within the head's (10 seconds) and at most 16 KiB, its body at
  // most 8 MiB ("the sibling's answer is larger than any it gives"); the limits are those of the
  // client that dialled `conn`. A failure carries an ExchangeFailure; a request that went out
  // whole and of whose answer nothing came in the head's time fails with "call <address>: the
  // request went out and no answer came within 10s" (with the head's limit in place of 10s).
  static base::Result<PeerAnswer> Exchange(const base::Context& ctx, PeerConnection& conn,
                                           std::string_view method, std::string_view path,
                                           const std::optional<std::string>& body);

  // Keeps a connection that is fit for another call: at most 2, each for 20 seconds. An idle
  // one to `address`, or to any address, is given back by `TakeIdle` (none when there is none);
  // one that the sibling closed meanwhile is dropped there, as what is written to it is not
  // read.
  void Keep(std::unique_ptr<PeerConnection> conn);
  std::unique_ptr<PeerConnection> TakeIdle(const std::string& address);
  std::unique_ptr<PeerConnection> TakeIdle();
  // Closes every kept connection.
  void CloseIdle();

  const crypto::PublicKey& SiblingKey() const { return sibling_key_; }
  const CallLimits& Limits() const { return limits_; }

  // Whether the sibling ever answered a call through this client, a refusal too: its peer port
  // took this bridge's certificate then, which it takes only while its siblings list names this
  // bridge. The caller marks each answer.
  bool EverAnswered() const { return answered_.load(std::memory_order_relaxed); }
  void MarkAnswered() { answered_.store(true, std::memory_order_relaxed); }

 private:
  const std::shared_ptr<ClientTls> tls_;
  const crypto::PublicKey sibling_key_;
  const CallLimits limits_;
  std::atomic<bool> answered_{false};
  base::Mutex mu_;
  std::vector<std::unique_ptr<PeerConnection>> idle_ GUARDED_BY(mu_);
};

}  // namespace quarnel::peers
