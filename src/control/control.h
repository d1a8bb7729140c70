// The loopback control channel: how the tray, the launcher and the command-line commands of
// this PC reach a running bridge. One HTTP/1.1 exchange per request, each with a JSON answer:
//
//   GET /status   the status document       POST /enable    switch on, then the status
//   GET /found    what the bridge can see   POST /disable   switch off, then the status
//                                           POST /restart   202, then a restart is asked for
//
// A guard stands before every route (guard.h): a request without X-Quarnel-Control, with an
// Origin, or with a Host other than the listener's own address gets 403 {"error":"forbidden"}.
// The channel checks no caller beyond that: every client sends "1" and `run` sets no token,
// so any account of this PC can use it.
//
// The server knows nothing of the bridge: it is handed a `Bridge`. A `Server` serves every
// connection on a thread of its own, so the `Bridge` is called from several threads at once.
// The channel can outlive a bridge: a restart builds the bridge anew, and the channel holds its
// requests back meanwhile and hands them to the new one (`Hold`, `Hand`), so that a restart
// leaves no moment in which the channel is closed. The client is in client.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/logger.h"

namespace quarnel::http {
class Server;
}

namespace quarnel::control {

class Routes;

// A value the channel writes as JSON: it writes itself into the writer it is given.
using JsonValue = std::function<void(base::JsonWriter&)>;

// What the server calls; the supervisor implements it. Every operation may be called from
// several requests at the same time.
class Bridge {
 public:
  virtual ~Bridge() = default;
  // What the running bridge can see of its printers.
  virtual JsonValue Found() = 0;
  // Asks for a restart; returns at once and never blocks.
  virtual void Restart() = 0;
  // Switches the bridge on or off; `ctx` ends when the client goes away.
  virtual base::Status SetEnabled(const base::Context& ctx, bool on) = 0;
  // The status document.
  virtual JsonValue Status() = 0;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The listener's address as bound ("127.0.0.1:47610"; with port 0, the port chosen).
  const std::string& Address() const { return address_; }

  // Holds the requests back from the bridge while it is built anew for a restart: from now on
  // a request waits for the bridge that `Hand` gives next (a waiting request whose context ends,
  // because its client went away or the channel closes, gets no answer), and a restart request
  // is answered 202 and dropped, since it asks for the restart that is under way. Returns once
  // no request uses the bridge any more.
  void Hold();
  // Hands the requests to `bridge` from now on.
  void Hand(std::shared_ptr<Bridge> bridge);

  // Stops accepting, closes idle connections and waits up to 2 seconds for running requests;
  // the error says so when one had to be cut. Call once.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Server>> ServeWithToken(std::string_view,
                                                              std::shared_ptr<Bridge>, base::Logger,
                                                              std::string);
  Server(std::string address, std::shared_ptr<Routes> routes, std::unique_ptr<http::Server> http);

  std::string address_;
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<http::Server> http_;
};

// How long `Close` waits for running requests.
inline constexpr base::Duration kCloseGrace = std::chrono::seconds(2);
// The server's one limit: reading a request's head.
inline constexpr base::Duration kHeadTimeout = std::chrono::seconds(5);

// Listens on `address` (a literal loopback IP and a port) and serves it on a thread of its
// own. A host that is not a loopback literal is refused with "the control channel only
// listens on loopback, not on %s"; a malformed address or a failed listen is the system's
// error. A non-empty `token` must then be sent as X-Quarnel-Control.
base::Result<std::unique_ptr<Server>> ServeWithToken(std::string_view address,
                                                     std::shared_ptr<Bridge> bridge,
                                                     base::Logger log, std::string token);
// `ServeWithToken` with no token: what `run` uses.
base::Result<std::unique_ptr<Server>> Serve(std::string_view address,
                                            std::shared_ptr<Bridge> bridge, base::Logger log);

}  // namespace quarnel::control
