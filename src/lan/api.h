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
// (`Config.receipts`), and tickets handed to the print spool. The sealed sessions carry any of
// these calls inside a box.
//
// Each of these concerns is an object of its own inside the package, with its own state: the
// guard, the access settings (keys and origins), the route table, hello, the small calls, the
// offline gate, the offline calls, the tickets, and the seal with its sessions. The API makes
// them, puts their routes into the table and hands out the handlers.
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
#include "http/server.h"
#include "lan/hub.h"
#include "lan/siblings.h"
#include "lan/state.h"

namespace quarnel::lan {

class Offline;   // lan/offline.h
class Receipts;  // lan/offline.h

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
  // This PC's IPv4 addresses as text. Called with a lock of the API held: it must not call
  // back into the API. Absent: only the arrival address and the loopback names are this
  // bridge's.
  std::function<std::vector<std::string>()> addresses;
  // Absent: no public name.
  std::function<PublicName()> public_name;
  // What the status call shows. Absent: an empty state.
  std::function<State()> state;
  base::Logger log;
  // The wall clock: the grants' expiry, which the server set, and the time hello and the seal
  // sign.
  base::WallNowFn now = base::WallNow();
  // The steady clock: the rate limits, the sealed sessions' ends, the address cache's age and
  // the quiet time of the ended calls' line, none of which a step of the wall clock may move.
  base::SteadyNowFn steady = base::SteadyNow();
  // The store's offline side; none: the offline calls answer that this bridge keeps none.
  std::shared_ptr<Offline> offline;
  // The fiscal keeper; none: no receipt is issued offline.
  std::shared_ptr<Receipts> receipts;
  // The ids of this bridge's own printers. Absent: none.
  std::function<std::vector<std::string>()> printers;
  // The sibling node, which names the siblings and their printers; none: no siblings. It must
  // outlive the API.
  Siblings* siblings = nullptr;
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

class Access;
class Calls;
class Hello;
class HostGuard;
class OfflineCalls;
class OfflineGate;
class Seal;
class Table;
class Tickets;

class API {
 public:
  static std::unique_ptr<API> New(Config config);
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Takes the server's settings for the pages: the LAN secret (Base64 of at least 32 bytes)
  // and the allowed origins (trimmed, without trailing "/", in lower case).
  void SetAccess(std::string_view secret, const std::vector<std::string>& origins);
  // Whether a usable LAN key is held.
  bool Ready() const;

  http::Handler Guard(http::Handler next) const;
  http::Handler HandlerWith(http::Handler front) const;

  // This PC's addresses, asked of the configuration at most once per 5 seconds.
  std::vector<std::string> Addresses() const;
  // Whether the request's origin is not a foreign one (none, this bridge's own, or allowed).
  bool AllowOrigin(const http::Request& req) const;

 private:
  friend struct ApiTesting;
  explicit API(Config config);

  // Made in this order, each from those before it; the table holds the routes of those after
  // it, which it never serves while the API is made or destroyed.
  const std::unique_ptr<Access> access_;
  const std::unique_ptr<HostGuard> guard_;
  const std::unique_ptr<Table> table_;  // filled while the API is made, read-only after
  const std::unique_ptr<Hello> hello_;
  const std::unique_ptr<Calls> calls_;
  const std::unique_ptr<OfflineGate> offline_gate_;
  const std::unique_ptr<OfflineCalls> offline_;
  const std::unique_ptr<Tickets> tickets_;
  const std::unique_ptr<Seal> seal_;
};

}  // namespace quarnel::lan
