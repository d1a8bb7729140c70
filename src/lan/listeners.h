// The listeners of the shop's pages: the sockets (every IPv4 address of the PC, and the IPv6
// loopback address beside it; their port settings are http/port_setting.h), one connection gate
// shared by all of them, and serving a listener with the time limits every pages' listener keeps.
//
// A connection travels: TCP accept, the gate (which admits it or closes it at once), TLS on
// the encrypted port, the HTTP server (head 5 s, idle 60 s, 16384 header bytes), a body that
// must arrive within 10 s unless the handler made it `Patient`, then the handler.
//
// `Gate` is thread-safe and shared by the listeners it wraps; the gate must live as long as
// any connection it admitted (a `Gated` listener and every admission hold it). A `Server`
// belongs to the one owner that closes it; `Patient` is called on a request's own thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "http/server.h"
#include "http/tls.h"

namespace quarnel::lan {

// A listener on every IPv4 address of the PC (0.0.0.0), IPv4 only.
base::Result<http::Listener> Listen(int port);
// A listener on the IPv6 loopback address [::1], IPv6 only.
base::Result<http::Listener> ListenLoopback6(int port);

class Gate;

// A listener with what is put around it before it is served.
struct Gated {
  http::Listener listener;
  std::shared_ptr<Gate> gate;                    // counts every connection before TLS
  std::shared_ptr<const http::TlsConfig> tls{};  // set by `Encrypted`
};

// Caps the connections open at one time through every listener it wraps: `total` in all and
// `per_address` from one remote address. A connection over either cap is closed at once, with
// no answer and no log line.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // Use `NewGate`.
  Gate(int total, int per_address) : total_(total), per_address_(per_address) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // The listener wrapped: each connection it accepts passes this gate.
  Gated Listener(http::Listener listener);

  // Admits a connection from `remote_host` (the remote address without its port), or refuses
  // it (null). The admission leaves the gate when it is released or destroyed, once.
  std::unique_ptr<http::Admission> Admit(const std::string& remote_host) EXCLUDES(mu_);

  // Connections now open, in all and from one remote address.
  int Open() const EXCLUDES(mu_);
  int OpenFrom(const std::string& remote_host) const EXCLUDES(mu_);

 private:
  friend class Counted;
  void leave(const std::string& remote_host) EXCLUDES(mu_);

  const int total_;
  const int per_address_;
  mutable base::Mutex mu_;  // guards open_ and by_
  int open_ GUARDED_BY(mu_) = 0;
  // Open connections per remote address; an address leaves the map when it has none.
  std::map<std::string, int> by_ GUARDED_BY(mu_);
};

std::shared_ptr<Gate> NewGate(int total, int per_address);

// One admitted connection: it leaves its gate at the first `Release` (or when destroyed),
// and never again.
class Counted final : public http::Admission {
 public:
  Counted(std::shared_ptr<Gate> gate, std::string remote_host)
      : gate_(std::move(gate)), remote_host_(std::move(remote_host)) {}
  ~Counted() override { Release(); }
  void Release();

 private:
  const std::shared_ptr<Gate> gate_;
  const std::string remote_host_;
  std::atomic<bool> released_{false};
};

// The listener served over TLS with `tls` (the certificate chosen per handshake; TLS 1.2 at
// least unless it asks for more); the gate still counts connections before their handshake.
Gated Encrypted(Gated listener, http::TlsConfig tls);

// The time limits of a pages' listener; tests shorten them.
struct Timing {
  base::Duration head = std::chrono::seconds(5);   // reading a request head
  base::Duration idle = std::chrono::seconds(60);  // a kept-alive connection between requests
  base::Duration body = std::chrono::seconds(10);  // a body's bytes must keep arriving within
  base::Duration grace = std::chrono::seconds(1);  // requests in flight at `Close`
};

// One served listener.
class Server {
 public:
  // No server: `Port` is 0 and `Close` does nothing.
  Server() = default;
  Server(Server&&) = default;
  Server& operator=(Server&&) = default;
  // Closes with no grace when `Close` was not called.
  ~Server() = default;

  // The listening address ("0.0.0.0:47611", "[::1]:47612"); "" without a server.
  const std::string& Addr() const;
  // The listening TCP port; 0 without a server.
  int Port() const;

  // Ends every request's context at once (a hub's live connection among them), lets the
  // requests still running finish within the grace, then cuts what is left and joins every
  // thread. Call once, from any thread but a request's own.
  void Close();

 private:
  friend base::Result<Server> Serve(Gated listener, http::Handler handler, base::Logger log,
                                    Timing timing);
  base::Context stop_ = base::Context::Background();  // the base of every request's context
  base::Duration grace_{0};
  std::unique_ptr<http::Server> server_;
};

// Serves `listener` with `handler` on threads of its own and returns at once; fails only when
// the TLS settings cannot be used. The server's own lines go to `log`: a handler's fault at
// ERROR, failed TLS handshakes at DEBUG (not written), anything else at WARN.
base::Result<Server> Serve(Gated listener, http::Handler handler, base::Logger log,
                           Timing timing = {});

// From now on the request's body may take as long as it needs while its bytes keep coming:
// each read that brings bytes moves the body's deadline on by the body window. A request
// without a body is left as it is.
void Patient(http::Request& req);

}  // namespace quarnel::lan
