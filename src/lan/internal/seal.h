// The sealed sessions: POST "/lan/v1/seal" opens one (a P-256 key agreement signed with the
// pairing key, at most 10 at once and 2 a second from one address), POST "/lan/v1/sealed"
// carries one call of the session inside an AES-256-GCM box and answers it, through the route
// table, as it would be answered unsealed. The sessions' table is this object's own.
// Safe from any thread.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "http/server.h"
#include "lan/internal/limiter.h"
#include "lan/internal/seal_crypto.h"
#include "lan/internal/sessions.h"

namespace quarnel::lan {

class Table;

class Seal {
 public:
  struct Options {
    std::string bridge_id;
    base::Bytes private_key;  // the pairing's Ed25519 key: the 32-byte seed, then the public key
    // The wall clock of the signed time, and the steady clock of the rate limit and of the
    // sessions' idle and whole-life ends.
    base::WallNowFn now;
    base::SteadyNowFn steady;
    base::Logger log;
  };
  // The calls inside a box are served by `inner`, which must outlive this.
  Seal(Options options, const Table& inner)
      : options_(std::move(options)), inner_(inner), sessions_(options_.steady) {}

  // Puts the two routes into the table; this must outlive it.
  void Route(Table& table) const;

  // What the key agreement gives: the session's cipher, the bridge's point and the signature.
  struct Opened {
    Cipher aead;
    std::string bridge_key;
    std::string signature;
  };
  base::Result<Opened> OpenSession(EVP_PKEY* own, EVP_PKEY* page, std::string_view page_key,
                                   std::string_view nonce, std::string_view session_id,
                                   std::string_view host, std::string_view at) const;

 private:
  http::Response serveSeal(http::Request& req) const;
  http::Response serveSealed(http::Request& req) const;
  // The call inside a box, answered through the route table as it would be unsealed.
  InnerAnswer answerInner(const http::Request& outer, std::string_view inner,
                          const std::shared_ptr<Session>& session) const;

  const Options options_;
  const Table& inner_;
  mutable Limiter limit_{10, 2};
  mutable Sessions sessions_;
};

}  // namespace quarnel::lan
