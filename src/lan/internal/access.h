// The server's settings for the pages as the API holds them: the LAN keys taken from the secret
// and the allowed origins, replaced together so that a request sees either the old pair or the
// new one; the origin a request comes from, and the check of the grant it carries.
//
// Safe from any thread; the lock is held only to copy or replace the pair.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "http/server.h"
#include "lan/internal/grant.h"

namespace quarnel::lan {

// Where a request's "Origin" is from: none sent, this bridge's own address, one the server
// allows, or another.
enum class OriginClass { kNone, kSame, kListed, kForeign };

class Access {
 public:
  // Grants are checked for `bridge_id` at the time `now` gives: the wall clock, since the
  // server dated the grant's expiry.
  Access(std::string bridge_id, base::WallNowFn now, base::Logger log)
      : bridge_id_(std::move(bridge_id)), now_(std::move(now)), log_(std::move(log)) {}

  // Takes the LAN secret (Base64 of at least 32 bytes) and the allowed origins (trimmed,
  // without trailing "/", in lower case).
  void Set(std::string_view secret, const std::vector<std::string>& origins) EXCLUDES(mu_);
  // Whether a usable LAN key is held.
  bool Ready() const EXCLUDES(mu_);

  OriginClass OriginOf(const http::Request& req) const EXCLUDES(mu_);
  // Whether the request's origin is not a foreign one.
  bool AllowOrigin(const http::Request& req) const {
    return OriginOf(req) != OriginClass::kForeign;
  }

  // The request's grant; otherwise none, and `refusal` holds the answer the route gives.
  std::optional<GrantClaims> Granted(const http::Request& req, http::Response& refusal) const
      EXCLUDES(mu_);

 private:
  const std::string bridge_id_;
  const base::WallNowFn now_;
  const base::Logger log_;
  mutable base::Mutex mu_;  // guards keys_ and origins_
  std::vector<base::Bytes> keys_ GUARDED_BY(mu_);
  std::vector<std::string> origins_ GUARDED_BY(mu_);
};

}  // namespace quarnel::lan
