// The local hub: live events for the shop's pages on one channel, "shop", with a short
// history from which a page that reconnects recovers what it missed. Pages connect over
// WebSocket, HTTP streaming or server-sent events with a connection token that `Token` signs;
// the protocol is docs/hub-protocol.md, and clients/hub.js is its reference page client.
//
// A hub runs from `Start` to `Close`. Its node (channels, connections) sits in a seat that
// outlives the hub and is reused by the next `Start`, with a new key: a restart ends every
// connection ("shutdown"), forgets the history and makes earlier tokens useless.
//
// Every operation may be called from any thread. The handlers of `Routes` may outlive the
// hub: after `Close` they refuse.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/logger.h"
#include "http/server.h"

namespace quarnel::hub {

// Whether a request's origin may connect (the pages' API's origin test).
using OriginTest = std::function<bool(const http::Request&)>;

// A connection token and the moment it ends.
struct ConnectionToken {
  std::string token;
  base::WallTime expires;
};

// The claims of a connection token, in the token's member order.
struct Claims {
  std::string aud;
  std::string bid;
  std::string sub;
  std::vector<std::string> channels;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

struct Seat;
struct HubState;

// Why a hub closes, as the shutdown's reason tells the pages: "shutdown" when it is not said,
// else "shutdown: the bridge is stopping" or "shutdown: the bridge is restarting". The code
// stays 3001 in every case.
enum class Closing { kUnsaid, kStop, kRestart };

class Hub {
 public:
  struct Options {
    std::string bridge_id;
    // None: the process's default logger.
    std::optional<base::Logger> log;
    // Run after each page connects; may be empty.
    std::function<void()> on_connect;
    // The wall clock: the tokens' issue and expiry, which are dated.
    base::WallNowFn now = base::WallNow();
    // The steady clock: the connections' timers (connect time, pings, pongs) and the history's
    // age, which a step of the wall clock must not move.
    base::SteadyNowFn steady = base::SteadyNow();
  };

  static base::Result<std::unique_ptr<Hub>> Start(Options options);
  // Closes the hub.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Disconnects the pages ("shutdown", with `why` in its reason), forgets the history and
  // gives the seat back. A second call does nothing.
  void Close(Closing why = Closing::kUnsaid);
  // Connected pages; 0 once closed.
  int Clients() const;

  // A token for `staff` on `channels`, ending in 15 minutes.
  base::Result<ConnectionToken> Token(std::string_view staff,
                                      const std::vector<std::string>& channels) const;
  // Publishes the envelope {"type", "id", "data"} on "shop"; `data` is JSON; an empty id
  // becomes `NewID()`.
  base::Status Publish(std::string_view type, std::string_view id, std::string_view data) const;
  // "sync.changed" {"kinds", "source"} under `id` (empty: a random one).
  base::Status SyncChanged(const std::vector<std::string>& kinds, std::string_view source,
                           std::string_view id) const;
  // "intent.recorded" {"ids"}.
  base::Status IntentRecorded(const std::vector<std::string>& ids) const;
  // "printer.status" {"printerId", "reach", "paper", "cover"}.
  base::Status PrinterStatus(std::string_view printer_id, std::string_view reach,
                             std::string_view paper, std::string_view cover) const;

  // The four connection routes, path to handler.
  std::map<std::string, http::Handler> Routes(OriginTest allow_origin) const;

  // 32 lower-case hexadecimal digits from 16 random bytes.
  static std::string NewID();

 private:
  Hub(std::shared_ptr<Seat> seat, std::shared_ptr<HubState> state);
  friend class HubTestPeer;

  // Whether this hub still holds its seat.
  bool holds() const;
  // Checks a connection token.
  base::Result<Claims> read(std::string_view token) const;

  const std::shared_ptr<Seat> seat_;
  const std::shared_ptr<HubState> state_;
};

}  // namespace quarnel::hub
