// The pages' hello (GET "/lan/v1/hello"): who this bridge is, signed with the pairing key, at
// most 10 at once and 2 a second from one address. And the pieces of hello that the seal's
// answer shares: the page's nonce and the address the page called.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "http/server.h"
#include "lan/internal/limiter.h"

namespace quarnel::lan {

class Table;

// Safe from any thread.
class Hello {
 public:
  struct Options {
    std::string bridge_id;
    std::string version;
    base::Bytes private_key;  // the pairing's Ed25519 key: the 32-byte seed, then the public key
    // The wall clock of the signed time, and the steady clock of the rate limit.
    base::WallNowFn now;
    base::SteadyNowFn steady;
    base::Logger log;
  };
  explicit Hello(Options options) : options_(std::move(options)) {}

  // Puts GET "/lan/v1/hello" into the table; this must outlive it.
  void Route(Table& table) const;
  http::Response Serve(const http::Request& req) const;

 private:
  const Options options_;
  mutable Limiter limit_{10, 2};
};

// Exactly 43 characters of URL-safe Base64 without fill that decode strictly to 32 bytes.
bool goodNonce(std::string_view nonce);

// The address the page called: the Host lower-cased when it carries a port; otherwise the Host
// without its brackets, ":" and the port the request arrived on (0 without a local address),
// an IPv6 host in brackets.
std::string calledAs(const http::Request& req);

// The Ed25519 signature of `text` under `private_key` (the 32-byte seed, then the public key).
base::Result<base::Bytes> signEd25519(const base::Bytes& private_key, std::string_view text);

// The first value of the query parameter `name` of a request target, decoded; empty when
// absent.
std::string queryValue(std::string_view target, std::string_view name);

}  // namespace quarnel::lan
