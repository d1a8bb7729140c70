// The console's transport: one exchange with the console at a time per caller, over libcurl,
// with the answer's head handed back before any byte of its body is passed on, and the body
// then passed on piece by piece as it arrives, at the pace the caller takes it.
//
// HTTP/2 is offered by ALPN over TLS; proxies come from the environment's proxy variables as
// libcurl reads them; bodies are not decoded and libcurl adds none of its default fields;
// every connection it opens is first shown to the dial guard with the address it dials. When
// the environment names a proxy for the URL's scheme, the guard would see only the proxy's
// address: the URL's host is then resolved first and each of its addresses, with the URL's
// port, is shown to the guard before the request is handed to the proxy.
// Connections are kept for reuse between exchanges (at most 32 idle, closed after 90 s).
//
// A `Transport` is thread-safe; `RoundTrip` runs on the caller's thread, and the `Answer` it
// gives belongs to that thread and must not outlive the transport.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"
#include "http/server.h"

namespace quarnel::console {

// "the console did not begin to answer in time for a file the bridge holds"
extern const base::Error ErrNotInTime;
// "the request's body did not arrive whole": the transfer ended because the browser's body
// could not be read, which says nothing of the console.
extern const base::Error ErrRequestBody;

// A request as it goes to the console.
struct Outgoing {
  std::string method = "GET";
  std::string url;
  // Sent as they are, in their order; nothing is added but what the body's framing needs.
  http::Headers headers;
  // The body, read from the browser's request as it goes; none when null.
  http::Request* body = nullptr;
  std::int64_t body_length = -1;  // -1: unknown (sent chunked)
  // When not zero: no answer begun by then fails with `ErrNotInTime`.
  base::Duration first_answer_within{0};
};

// The console's answer: its head, then its body piece by piece.
class Answer {
 public:
  virtual ~Answer() = default;
  int status = 0;
  http::Headers headers;
  // Reads the body to its end, handing each piece to `sink` as it comes (the piece is valid
  // during the call), and an empty piece whenever nothing more has come for now, so that the
  // sink may gather pieces and pass them on at those points. An error of the sink ends the
  // reading and is returned; a body that stops short of its length or breaks off is an error.
  // While `writable` (when given) names a descriptor, not -1, the wait for the console also
  // ends when that descriptor can take bytes, and the sink then hears an empty piece: a relay
  // writes to its peer without waiting, between the console's pieces. Called once.
  virtual base::Status Stream(const std::function<base::Status(std::string_view)>& sink,
                              const std::function<int()>& writable) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // An error when no answer head came: the dial guard's refusal, a failure to connect, send or
  // read, `ErrNotInTime`, `ErrRequestBody`, or the context's end.
  virtual base::Result<std::unique_ptr<Answer>> RoundTrip(const base::Context& ctx,
                                                          const Outgoing& out) = 0;
  // Closes the connections kept for reuse.
  virtual void CloseIdle() = 0;
};

struct TransportOptions {
  // Asked with "host:port" before each connection is opened; an error refuses it.
  std::function<base::Status(const std::string& dialled)> dial_guard;
  // Names pinned to addresses, "name:port:address" as libcurl takes them (tests on loopback).
  std::vector<std::string> resolve;
  // No answer head within this time is a failure.
  base::Duration header_timeout = std::chrono::seconds(75);
};

std::shared_ptr<Transport> NewTransport(TransportOptions options);

}  // namespace quarnel::console
