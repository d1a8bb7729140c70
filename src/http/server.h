// The HTTP/1.1 server core under every listener of the bridge.
//
// A `Listener` is a bound TCP socket. `Server::Serve` serves it: one accepting thread, and one
// thread per admitted connection, both owned by the server and joined by `Close` (never
// detached). A connection thread reads a request head, hands the request to the handler on
// the same thread, writes the handler's answer, and repeats while the connection is kept
// alive. Around that loop sit the limits every listener needs:
//
//   - an optional connection gate, asked before TLS whether an accepted connection is served;
//   - TLS with the certificate chosen per handshake (tls.h);
//   - a deadline for the request head, an idle deadline between requests, an optional body
//     deadline, a deadline for the whole request and one for writing each answer;
//   - a cap on the head's size (the server answers 431 itself); the body is read by the
//     handler with a cap of its own (`Request::ReadBody`), so each route answers its own 413;
//   - deadlines a handler can set, roll and clear for its connection (`Connection`);
//   - streamed (chunked) answers for long-lived streams, and taking the raw connection over;
//   - a request with more than one Host field, or whose target is not a path ("/..."), is
//     answered 400 by the server itself, and "OPTIONS *" is answered 200 without a handler;
//   - a request's context that ends when its client hangs up, even while the handler runs, and
//     a look at the socket at once for the same (`Connection::PeerClosed`);
//   - a graceful close: stop accepting, close idle connections, end the contexts of streams
//     and taken-over connections, let requests in flight finish within a grace time, then
//     end their contexts and cut what is left.
//
// A handler may be called from several connection threads at once; it must guard its own
// state. A `Request`, `ChunkWriter` or `RawConnection` belongs to its connection's thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "http/errors.h"
#include "http/headers.h"
#include "http/tls.h"

namespace quarnel::http {

// A bound, listening TCP socket. Movable; closed when destroyed unless a server took it.
class Listener {
 public:
  // `address` is a literal IP and a port: "127.0.0.1:0", "0.0.0.0:47611", "[::1]:47611". An
  // IPv6 socket takes IPv6 only. Port 0 lets the system choose.
  static base::Result<Listener> Listen(std::string_view address);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  // The address as bound, IPv6 in brackets: "127.0.0.1:54321", "[::1]:47611".
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }

 private:
  friend class Server;
  Listener(int fd, std::string address, int port)
      : fd_(fd), address_(std::move(address)), port_(port) {}
  int release();

  int fd_ = -1;
  std::string address_;
  int port_ = 0;
};

// The two ends of one connection.
struct Endpoints {
  std::string local_address;   // "127.0.0.1:47610", "[::1]:47611"
  std::string remote_address;  // "127.0.0.1:51234"
  std::string local_host;      // the local address without its port: "127.0.0.1", "::1"
  std::string remote_host;     // the remote address without its port
};

// What a handler learns of the connection its request came on.
struct ConnectionInfo {
  Endpoints endpoints;
  bool tls = false;
  std::string server_name;               // the name the client sent in its TLS hello (SNI)
  std::vector<Bytes> peer_certificates;  // the client's TLS certificates (DER, leaf first)
};

// The connection an exchange runs on: what it is, and its deadlines. A zero time point
// means no deadline. A deadline cuts a read or write in progress with `ErrTimeout`.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const ConnectionInfo& Info() const = 0;
  virtual void SetReadDeadline(base::SteadyTime deadline) = 0;
  // From now on every read that brings bytes moves the read deadline to now + `window`: a
  // body that keeps arriving is read however long it takes. Zero stops the rolling.
  virtual void RollReadDeadline(base::Duration window) = 0;
  virtual void ClearReadDeadline() = 0;
  virtual void SetWriteDeadline(base::SteadyTime deadline) = 0;
  virtual void ClearWriteDeadline() = 0;
  // Whether the client has closed its side of the connection or reset it, as the socket shows
  // it now, without waiting: nobody will read the answer. The request's context learns the
  // same a moment later. A connection that cannot tell says false.
  virtual bool PeerClosed() const { return false; }
};

// One request. The body is not read before the handler runs: the handler reads it (or not),
// with the cap its route takes; an unread body is skipped after the answer (a large one ends
// keep-alive).
class Request {
 public:
  // The body's reading, done by the server's connection.
  class Body {
   public:
    virtual ~Body() = default;
    virtual bool Pending() const = 0;
    virtual base::Result<std::size_t> ReadSome(std::span<char> into) = 0;
  };

  Request(std::string method, std::string target, unsigned version, Headers headers,
          base::Context ctx, Connection& conn, Body& body)
      : method_(std::move(method)),
        target_(std::move(target)),
        version_(version),
        headers_(std::move(headers)),
        ctx_(std::move(ctx)),
        conn_(&conn),
        body_(&body) {}

  const std::string& Method() const { return method_; }
  // The request target as sent: "/status", "/peer/v1/intents?since=4".
  const std::string& Target() const { return target_; }
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned Version() const { return version_; }
  const Headers& Header() const { return headers_; }
  // Ends when the client hangs up (closes or resets the connection), when the server's grace
  // at close is over, or, for a stream or a connection taken over, when the server begins to
  // close.
  const base::Context& Context() const { return ctx_; }
  Connection& Conn() const { return *conn_; }
  const ConnectionInfo& Info() const { return conn_->Info(); }

  // Whether body bytes remain to be read (false for a request without a body).
  bool HasBody() const { return body_->Pending(); }
  // The whole body, or `ErrBodyTooLarge` when it holds more than `max_bytes`; a failed read
  // (`ErrTimeout`, `ErrClosed`, a malformed chunked body) is returned as its error.
  base::Result<std::string> ReadBody(std::size_t max_bytes);
  // Up to `into.size()` bytes of the body; 0 at its end.
  base::Result<std::size_t> ReadSome(std::span<char> into) { return body_->ReadSome(into); }

 private:
  std::string method_;
  std::string target_;
  unsigned version_;
  Headers headers_;
  base::Context ctx_;
  Connection* conn_;
  Body* body_;
};

// The body of a streamed answer: each `Write` sends one chunk at once. A relay that waits for
// other input as well may write without waiting: `WriteSome` takes what the socket takes now,
// and `Fd` is the socket to wait for (POLLOUT) beside the other input.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // An empty chunk is skipped (it would end the body).
  virtual base::Status Write(std::string_view chunk) = 0;
  // The bytes of `bytes` the socket takes now without waiting, perhaps 0, as part of the body;
  // the rest is for a later call. Where `Fd` is -1 it waits and takes them all, as `Write` does.
  virtual base::Result<std::size_t> WriteSome(std::string_view bytes) = 0;
  // The socket that `WriteSome` writes without waiting; -1 when it cannot (a TLS connection or
  // a chunked body, whose framing and records go out whole).
  virtual int Fd() const = 0;
  // `length` bytes of the open file `file` from `offset` on, as part of the body: handed from
  // the file to the socket by the system where it can (a plain socket, a declared length),
  // else read and written in pieces. A file that ends before is an error.
  virtual base::Status WriteFile(int file, std::int64_t offset, std::int64_t length) = 0;
  virtual Connection& Conn() = 0;
};

// A connection a handler took over: raw bytes both ways, the bytes the server had already
// read past the request head first. Only `Wake` may be called from another thread: it lets
// the connection's thread, waiting for input, turn to something else (output from another
// thread, for example) without cutting the connection.
class RawConnection {
 public:
  virtual ~RawConnection() = default;
  // Up to `into.size()` bytes; 0 when the peer closed its side; `ErrWoken` when `Wake` came
  // while it waited or since the last read that ended so.
  virtual base::Result<std::size_t> ReadSome(std::span<char> into) = 0;
  // Ends the read that waits now, or else the next one that would wait, with `ErrWoken`.
  virtual void Wake() = 0;
  // Ends every read and write, now and later, with `ErrClosed`: the connection is cut, for a
  // peer that stopped reading and would hold a write until its deadline.
  virtual void Cut() = 0;
  virtual base::Status Write(std::string_view bytes) = 0;
  virtual Connection& Conn() = 0;
};

// A handler's answer.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Close the connection after this answer.
  bool close = false;
  // Streamed answer: when set, `body` is ignored, the head goes out with chunked transfer
  // coding (HTTP/1.0: no coding, and the connection closes after), then `stream` runs on the
  // connection's thread. With a Content-Length among the headers, the body goes out as it is
  // under that length instead: writing more is an error, and a stream that ends short cuts
  // the connection. Returning Ok ends the body; an error cuts the connection. A HEAD answer
  // (streamed or not) keeps a Content-Length the handler set.
  std::function<base::Status(ChunkWriter&)> stream;
  // Taken over: when set, the server writes nothing for this request and hands the
  // connection to `take_over` (a WebSocket, for example); it closes when that returns.
  std::function<void(RawConnection&)> take_over;

  // An answer with a body of the given content type.
  static Response With(int status, std::string content_type, std::string body);
};

using Handler = std::function<Response(Request&)>;

// Admission of one connection by a gate. Refused: the gate returns null. Admitted: a value
// that lives exactly as long as the connection, so the gate can release what it counted in
// the destructor.
class Admission {
 public:
  virtual ~Admission() = default;
};
// Asked on the accepting thread for each accepted connection, before any TLS; must be quick.
// A refused connection is closed at once, without an answer or a log line.
using ConnectionGate = std::function<std::unique_ptr<Admission>(const Endpoints&)>;

// The texts of the server's own log lines; each listener names itself.
struct Messages {
  // ERROR, with `address` and `error`: accepting failed for good and serving ended.
  std::string stopped = "the listener stopped";
  // ERROR, with `fault`: a handler failed with an exception; its request was dropped.
  std::string fault = "a request made the listener fail; the request was dropped";
  // WARN with `note` (DEBUG for failed TLS handshakes): anything else worth a line.
  std::string note = "the listener";
};

struct Options {
  // Reading a request head, from the connection's start (TLS handshake included) for the
  // first request and from its first byte for later ones. Zero: none.
  base::Duration head_timeout = std::chrono::seconds(5);
  // A kept-alive connection waiting for its next request. Zero: none.
  base::Duration idle_timeout = std::chrono::seconds(60);
  // The body, from the end of the head; a handler may roll or clear it. Zero: none.
  base::Duration body_timeout{0};
  // The whole request, head and body, from its first byte. Zero: none.
  base::Duration request_timeout{0};
  // Writing each answer (a streamed one: each chunk). Zero: none.
  base::Duration write_timeout{0};
  // The request line and header fields together.
  std::size_t max_header_bytes = 16384;
  ConnectionGate gate{};
  // Serve TLS when set.
  std::shared_ptr<const TlsConfig> tls{};
  base::Logger log = base::Logger::Discard();
  Messages messages{};
  // Every request's context derives from it: its owner may end them all at once, before or
  // without a close.
  base::Context context = base::Context::Background();
};

class Server {
 public:
  // Starts serving `listener` and returns at once; fails only when the TLS settings cannot be
  // used.
  static base::Result<std::unique_ptr<Server>> Serve(Listener listener, Handler handler,
                                                     Options options);
  // Closes with no grace when `Close` was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Address() const;
  int Port() const;

  // Stops accepting, closes idle connections, ends the contexts of streams and taken-over
  // connections, and waits up to `grace` for the requests in flight (each closes after its
  // answer, their contexts still running); then ends the contexts of what is left, cuts
  // those connections and joins every thread. The error tells when some had to be cut. Call
  // once, from any thread but a connection's own.
  base::Status Close(base::Duration grace);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::http
