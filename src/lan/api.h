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
// The API serves four calls itself: "/lan/v1/hello" (who this bridge is, signed with the
// pairing key), "/lan/v1/status", "/lan/v1/realtime-token" (a token for the local hub) and
// "/lan/v1/changed" (a page telling the others what it changed, through the hub); and, when a
// hub runs, the hub's connection routes.
//
// With the store's offline side (`Config.offline`) it also serves the pages' offline work: the
// kept documents, order numbers, intents and their feed, receipts through the fiscal keeper
// (`Config.receipts`), and tickets handed to the print spool (offline_calls.cpp, tickets.cpp).
//
// An `API` is made once per run of the pages' side, after the hub started, and must outlive
// every handler it gave out. All its methods may be called from any thread; `SetAccess`
// replaces the keys and the origins together, so a request sees either the old pair or the new
// one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "http/server.h"
#include "lan/hub.h"
#include "lan/internal/grant.h"
#include "lan/internal/limiter.h"
#include "lan/internal/routes.h"
#include "lan/internal/seal_crypto.h"
#include "lan/internal/sessions.h"
#include "lan/offline.h"
#include "lan/state.h"

namespace quarnel::lan {

// The first line of the text a hello answer signs: it marks the text as a pages' hello of
// version 1. The shop's pages check the same text.
inline constexpr std::string_view kHelloLabel = "quarnel-pages-hello/1";

// The public name the server wants for this bridge; none while either part is empty.
struct PublicName {
  std::string label;
  std::string zone;
};

struct Config {
  std::string bridge_id;  // this bridge's id, from the pairing
  std::string name;       // this bridge's name
  std::string version;    // the program's version text
  // The pairing's Ed25519 key: the 32-byte seed, then the 32-byte public key. It signs hello.
  base::Bytes private_key;
  // The local hub; none while it does not run.
  std::shared_ptr<Hub> hub;
  // This PC's IPv4 addresses as text. Called with the API's lock held: it must not call back
  // into the API. Absent: only the arrival address and the loopback names are this bridge's.
  std::function<std::vector<std::string>()> addresses;
  // Absent: no public name.
  std::function<PublicName()> public_name;
  // What the status call shows. Absent: an empty state.
  std::function<State()> state;
  base::Logger log;
  // The clock of the grants, the limiters, hello's time and the address cache.
  base::NowFn now = base::SystemNow();
  // The store's offline side; none: the offline calls answer that this bridge keeps none.
  std::shared_ptr<Offline> offline;
  // The fiscal keeper; none: no receipt is issued offline.
  std::shared_ptr<Receipts> receipts;
  // The ids of this bridge's own printers, of the siblings' printers and of the siblings.
  // Absent: none.
  std::function<std::vector<std::string>()> printers;
  std::function<std::vector<std::string>()> sibling_printers;
  std::function<std::vector<std::string>()> siblings;
  // Wakes whatever prints for a printer once a page's ticket was spooled for it. Absent: none.
  std::function<void(const std::string& printer_id)> wake;
};

// Whether the path is one of the pages' own calls: it begins with "/lan/".
bool Own(std::string_view path);
// Whether the request's connection arrived on a loopback IP (127.0.0.0/8, ::1); false when
// the connection has no local address.
bool ArrivedOnLoopback(const http::Request& req);
// Whether the request travelled inside a sealed session.
bool Sealed(const http::Request& req);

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

  // A route's handler once the grant passed.
  using GrantedHandler = std::function<http::Response(http::Request&, const GrantClaims&)>;
  // What a granted route checks after the grant, in this order.
  struct Needs {
    // The write flag: 403 "read_only_grant" without it.
    bool write = false;
    // The offline store and the offline limiter (`offline`).
    bool offline = false;
    // A member of staff: without one, 403 "no_staff_member" with "this grant names no member
    // of staff, and " + this reason. Empty: the route needs none.
    std::string staff_because;
  };

  // A route with one method: the origin layer around the method check around the handler.
  void route(std::string path, std::string method, http::Handler handler);
  // A route taking GET and POST, each with its handler, behind the origin layer.
  void routeGetPost(std::string path, http::Handler get, http::Handler post);
  // The origin layer around a handler that takes every method (a route with its own methods).
  void routeAny(std::string path, http::Handler handler);
  // The same for a path and every path below it.
  void routeBelow(std::string prefix, http::Handler handler);
  // The hub's connection routes behind the origin layer.
  void routeHub();
  // The grant check, then what the route `needs`, then the handler.
  http::Handler withGrant(Needs needs, GrantedHandler handler) const;

  http::Response hello(const http::Request& req) const;
  http::Response status() const;
  http::Response realtimeToken(const GrantClaims& grant) const;
  http::Response changed(http::Request& req) const;

  // The offline calls (offline_calls.cpp).
  void routeOffline();
  // The offline gate: the refusal when there is no store or the sender's bucket is empty.
  std::optional<http::Response> offline(const http::Request& req) const;
  // The ids from `printers` followed by those from `sibling_printers`.
  std::vector<std::string> printable() const;
  // The answer for a failing store or keeper; `what` says what failed.
  http::Response failed(std::string_view what, const base::Error& err) const;
  http::Response serveDocuments(const http::Request& req) const;
  http::Response serveNumber(http::Request& req) const;
  http::Response serveRecordIntents(http::Request& req, const GrantClaims& grant) const;
  http::Response serveIntents(const http::Request& req) const;
  http::Response serveReceipt(http::Request& req, const GrantClaims& grant) const;
  // The pages' tickets (tickets.cpp).
  void routeTickets();
  http::Response servePrint(http::Request& req) const;
  http::Response servePrintState(const http::Request& req) const;

  OriginClass originOf(const http::Request& req) const EXCLUDES(mu_);
  http::Handler cors(http::Handler next) const;
  static http::Handler only(std::string method, http::Handler next);
  bool ownHost(const http::Request& req, const std::vector<std::uint8_t>& arrival_ip,
               int arrival_port) const;
  // The request's grant; otherwise null, and `refusal` holds the answer the route gives.
  std::optional<GrantClaims> granted(const http::Request& req, http::Response& refusal) const
      EXCLUDES(mu_);

  // The sealed sessions (seal.cpp): POST "/lan/v1/seal" and POST "/lan/v1/sealed".
  http::Response serveSeal(http::Request& req) const;
  http::Response serveSealed(http::Request& req) const;
  // What the key agreement gives: the session's cipher, the bridge's point and the signature.
  struct Opened {
    Cipher aead;
    std::string bridge_key;
    std::string signature;
  };
  base::Result<Opened> openSession(EVP_PKEY* own, EVP_PKEY* page, std::string_view page_key,
                                   std::string_view nonce, std::string_view session_id,
                                   std::string_view host, std::string_view at) const;
  // The call inside a box, answered through the route table as it would be unsealed.
  InnerAnswer answerInner(const http::Request& outer, std::string_view inner,
                          const std::shared_ptr<Session>& session) const;

  const Config config_;
  // Each keyed by the remote address without its port.
  mutable Limiter hello_;
  mutable Limiter seal_;
  mutable Limiter offline_limit_;
  Routes own_;  // filled while the API is made, read-only after
  mutable Sessions sessions_;
  mutable base::Mutex mu_;  // guards keys_, origins_ and the address cache
  std::vector<base::Bytes> keys_ GUARDED_BY(mu_);
  std::vector<std::string> origins_ GUARDED_BY(mu_);
  mutable std::vector<std::string> addresses_ GUARDED_BY(mu_);
  mutable base::TimePoint addresses_at_ GUARDED_BY(mu_) = base::kZeroTime;
};

}  // namespace quarnel::lan
