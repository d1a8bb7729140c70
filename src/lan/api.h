// The door of the shop's pages: the request guard that every request of the pages' listeners
// passes first, the split between the pages' own calls ("/lan/...") and the front handler, the
// origins the server allows, and the LAN keys with which the pages' grants are checked.
//
// The handler the listeners serve is `api.Guard(api.HandlerWith(front))`. The guard lets in
// only requests that arrived on a loopback or private IPv4 address of this PC and whose Host
// names this bridge on the port they arrived at: 403 "forbidden" and 421
// "misdirected_request" otherwise. Behind it, paths under "/lan/" go to the API's route table
// (every route wrapped in the origin layer), every other path to the front handler.
//
// An `API` is made once per run of the pages' side and must outlive every handler it gave
// out. All its methods may be called from any thread; `SetAccess` replaces the keys and the
// origins together, so a request sees either the old pair or the new one.
#pragma once

#include <functional>
#include <memory>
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
#include "lan/internal/routes.h"

namespace quarnel::lan {

// The public name the server wants for this bridge; none while either part is empty.
struct PublicName {
  std::string label;
  std::string zone;
};

struct Config {
  std::string bridge_id;  // this bridge's id, from the pairing
  // This PC's IPv4 addresses as text. Called with the API's lock held: it must not call back
  // into the API. Absent: only the arrival address and the loopback names are this bridge's.
  std::function<std::vector<std::string>()> addresses;
  // Absent: no public name.
  std::function<PublicName()> public_name;
  base::Logger log;
  base::NowFn now = base::SystemNow();
};

// Whether the path is one of the pages' own calls: it begins with "/lan/".
bool Own(std::string_view path);
// Whether the request's connection arrived on a loopback IP (127.0.0.0/8, ::1); false when
// the connection has no local address.
bool ArrivedOnLoopback(const http::Request& req);

class API {
 public:
  static std::unique_ptr<API> New(Config config);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Takes the server's settings for the pages: the LAN secret (Base64 of at least 32 bytes)
  // and the allowed origins (trimmed, without trailing "/", in lower case).
  void SetAccess(std::string_view secret, const std::vector<std::string>& origins) EXCLUDES(mu_);
  // Whether a usable LAN key is held.
  bool Ready() const EXCLUDES(mu_);

  http::Handler Guard(http::Handler next) const;
  http::Handler HandlerWith(http::Handler front) const;

  // This PC's addresses, asked of the configuration at most once per 5 seconds.
  std::vector<std::string> Addresses() const EXCLUDES(mu_);
  // Whether the request's origin is not a foreign one (none, this bridge's own, or allowed).
  bool AllowOrigin(const http::Request& req) const EXCLUDES(mu_);

 private:
  friend struct ApiTesting;
  explicit API(Config config);

  enum class OriginClass { kNone, kSame, kListed, kForeign };

  // A route with one method: the origin layer around the method check around the handler.
  void route(std::string path, std::string method, http::Handler handler);
  // The origin layer around a handler that takes every method (a route with its own methods).
  void routeAny(std::string path, http::Handler handler);

  OriginClass originOf(const http::Request& req) const EXCLUDES(mu_);
  http::Handler cors(http::Handler next) const;
  static http::Handler only(std::string method, http::Handler next);
  bool ownHost(const http::Request& req, const std::vector<std::uint8_t>& arrival_ip,
               int arrival_port) const;
  // The request's grant; otherwise null, and `refusal` holds the answer the route gives.
  std::optional<GrantClaims> granted(const http::Request& req, http::Response& refusal) const
      EXCLUDES(mu_);

  const Config config_;
  Routes own_;              // filled while the API is made, read-only after
  mutable base::Mutex mu_;  // guards keys_, origins_ and the address cache
  std::vector<base::Bytes> keys_ GUARDED_BY(mu_);
  std::vector<std::string> origins_ GUARDED_BY(mu_);
  mutable std::vector<std::string> addresses_ GUARDED_BY(mu_);
  mutable base::TimePoint addresses_at_ GUARDED_BY(mu_) = base::kZeroTime;
};

}  // namespace quarnel::lan
